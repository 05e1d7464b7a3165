/*
 * Sorts each incoming stanza by kind, then by payload, and only then by sender. Anything that is
 * not an IQ request is declined, so that it stays available to others; every request is claimed,
 * whether or not a reply goes out. The helpers only build replies or judge the sender, while the
 * handler does all the sending. No state is kept between stanzas.
 */
#include "chat/core/iq_responder.h"

#include <memory>
#include <string>

#include "chat/core/presence_stanza.h"
#include "xmpp/engine/stanza_error_condition.h"
#include "xmpp/engine/xmpp_engine.h"
#include "xmpp/xml/jid.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::chat {

namespace {

using xmpp::QualifiedName;
using xmpp::XmlElement;

// What the client handles, as service discovery lists it.
constexpr const char* kFeatures[] = {
    xmpp::kNsDiscoInfo,                // this answer
    xmpp::kNsPing,                     // pings
    "http://jabber.org/protocol/muc",  // rooms
    "urn:xmpp:delay",                  // the time of delayed messages
    kNsGameStatus,                     // the game data beside a standard presence
};

// The id is copied so that the requester can match the answer to its request, and the sender
// becomes the addressee. A request without a sender gets a reply without an addressee, which the
// player's own server takes as meant for the account.
XmlElement Result(const XmlElement& request) {
  XmlElement result(xmpp::kQnIq);
  result.SetAttribute(xmpp::kQnType, "result");
  result.SetAttribute(xmpp::kQnId, request.GetAttribute(xmpp::kQnId));
  if (request.HasAttribute(xmpp::kQnFrom))
    result.SetAttribute(xmpp::kQnTo, request.GetAttribute(xmpp::kQnFrom));
  return result;
}

XmlElement DiscoInfo(const XmlElement& request, const XmlElement& query) {
  XmlElement result = Result(request);
  auto answer = std::make_unique<XmlElement>(QualifiedName(xmpp::kQnDiscoInfoQuery), true);
  auto identity = std::make_unique<XmlElement>(QualifiedName(xmpp::kNsDiscoInfo, "identity"));
  identity->SetAttribute(QualifiedName("", "category"), "client");
  identity->SetAttribute(xmpp::kQnType, "pc");
  identity->SetAttribute(xmpp::kQnName, IqResponder::kIdentityName);
  answer->AppendChild(std::move(identity));
  for (const char* feature : kFeatures) {
    auto element = std::make_unique<XmlElement>(QualifiedName(xmpp::kQnDiscoFeature));
    element->SetAttribute(xmpp::kQnVar, feature);
    answer->AppendChild(std::move(element));
  }
  result.AppendChild(std::move(answer));
  return result;
}

// The player's own server and account speak for the chat service.
bool FromTheService(const XmlElement& stanza, const xmpp::Jid& bound) {
  if (!stanza.HasAttribute(xmpp::kQnFrom)) return true;
  xmpp::Jid from(stanza.GetAttribute(xmpp::kQnFrom));
  if (!from.IsValid()) return false;
  if (from.Node().empty() && from.Resource().empty()) return from.Domain() == bound.Domain();
  return from.IsBare() && from.BareEquals(bound);
}

}  // namespace

bool IqResponder::HandleStanza(const XmlElement& stanza) {
  if (stanza.Name() != xmpp::kQnIq) return false;
  const std::string& type = stanza.GetAttribute(xmpp::kQnType);
  // Results and errors must never be answered, or two entities could bounce errors back and forth
  // without end.
  if (type != "get" && type != "set") return false;
  xmpp::XmppEngine* engine = this->engine();
  if (engine == nullptr) return true;
  const XmlElement* payload = stanza.FirstChildElement();
  // A "set" carrying a ping or discovery payload, or a "get" with no payload, falls through to the
  // sender check.
  if (type == "get" && payload != nullptr) {
    if (payload->Name() == QualifiedName(xmpp::kQnPing)) {
      // Answers that cannot go out leave the request unanswered; the stream is closing.
      (void)engine->Send(Result(stanza));
      return true;
    }
    if (payload->Name() == QualifiedName(xmpp::kQnDiscoInfoQuery)) {
      // This client has no nodes of its own.
      if (payload->HasAttribute(QualifiedName("", "node"))) {
        (void)engine->SendErrorReply(stanza, xmpp::StanzaErrorCondition::ItemNotFound, "");
      } else {
        (void)engine->Send(DiscoInfo(stanza, *payload));
      }
      return true;
    }
  }
  // Checked last, so that the service's own pings and discovery requests still get their answers.
  if (FromTheService(stanza, engine->BoundJid())) return true;
  (void)engine->SendErrorReply(stanza, xmpp::StanzaErrorCondition::ServiceUnavailable, "");
  return true;
}

}  // namespace arx::chat
