/*
 * Ties a module to one engine: RegisterEngine accepts an engine once, handler_ forwards its
 * stanzas to the module's HandleStanza, and the destructor unregisters handler_ again.
 */
#include "xmpp/tasks/xmpp_module_impl.h"

#include "xmpp/engine/xmpp_engine.h"

namespace arx::xmpp {

XmppModuleImpl::XmppModuleImpl() : handler_(this) {}

XmppModuleImpl::~XmppModuleImpl() {
  if (engine_ != nullptr) engine_->UnregisterStanzaHandler(&handler_);
}

XmppReturn XmppModuleImpl::RegisterEngine(XmppEngine* engine, StanzaHandlerLevel level) {
  if (engine == nullptr || engine_ != nullptr) return XmppReturn::BadArgument;
  engine->RegisterStanzaHandler(&handler_, level);
  engine_ = engine;
  return XmppReturn::Ok;
}

}  // namespace arx::xmpp
