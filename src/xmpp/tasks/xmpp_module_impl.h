// A lighter way than a task to receive stanzas: register with an engine and override
// HandleStanza.
#pragma once

#include "xmpp/engine/xmpp_return.h"
#include "xmpp/engine/xmpp_stanza_handler.h"

namespace arx::xmpp {

class XmlElement;
class XmppEngine;

class XmppModuleImpl {
 public:
  XmppModuleImpl();
  XmppModuleImpl(const XmppModuleImpl&) = delete;
  XmppModuleImpl& operator=(const XmppModuleImpl&) = delete;
  // Unregisters from the engine, which must still exist.
  virtual ~XmppModuleImpl();

  // BadArgument for a null engine or when already registered.
  XmppReturn RegisterEngine(XmppEngine* engine, StanzaHandlerLevel level);
  XmppEngine* engine() const { return engine_; }

  // True when the stanza was consumed.
  virtual bool HandleStanza(const XmlElement& stanza) { return false; }

 private:
  class ModuleStanzaHandler : public XmppStanzaHandler {
   public:
    explicit ModuleStanzaHandler(XmppModuleImpl* module) : module_(module) {}
    bool HandleStanza(const XmlElement& stanza) override { return module_->HandleStanza(stanza); }

   private:
    XmppModuleImpl* module_;
  };

  XmppEngine* engine_ = nullptr;  // not owned
  ModuleStanzaHandler handler_;
};

}  // namespace arx::xmpp
