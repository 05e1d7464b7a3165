/*
 * Filters incoming stanzas by namespace, name, type, sender or content and signals the accepted
 * ones. Presences are queued in HandleStanza and delivered later from ProcessStart, while messages
 * are signalled from inside HandleStanza. Returning true claims a stanza, false leaves it to other
 * handlers.
 */
#include "chat/core/stanza_listener_tasks.h"

#include "xmpp/tasks/xmpp_client_interface.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::chat {

namespace {

constexpr char kNsForward[] = "urn:xmpp:forward:0";

bool IsClientStanza(const xmpp::XmlElement& stanza, const char* name) {
  return stanza.Name().Namespace() == xmpp::kNsClient && stanza.Name().LocalPart() == name;
}

// Searches the direct children and one level below them in document order; the first match wins,
// null when there is none.
const xmpp::XmlElement* FindForwarded(const xmpp::XmlElement& element) {
  for (const xmpp::XmlElement* child = element.FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (child->Name().Namespace() == kNsForward && child->Name().LocalPart() == "forwarded") {
      return child;
    }
    // Carbons wrap the forwarded copy in a sent or received element.
    if (const xmpp::XmlElement* inner =
            child->FindChild(xmpp::QualifiedName(kNsForward, "forwarded"))) {
      return inner;
    }
  }
  return nullptr;
}

bool HasBody(const xmpp::XmlElement& message) {
  return message.FindChild(xmpp::QualifiedName(xmpp::kNsClient, "body")) != nullptr;
}

}  // namespace

bool PresenceListenerTask::HandleStanza(const xmpp::XmlElement& stanza) {
  if (!IsClientStanza(stanza, "presence")) return false;
  xmpp::Jid from(stanza.GetAttribute(xmpp::kQnFrom));
  // The comparison is exact, so a presence from a subdomain is refused.
  if (from.Domain() != GetClient()->Jid().Domain()) return false;
  QueueStanza(stanza);
  // Counts error presences too: they are claimed here and dropped only in ProcessStart.
  ++received_;
  return true;
}

int PresenceListenerTask::ProcessStart() {
  while (const xmpp::XmlElement* stanza = NextStanza()) {
    if (stanza->GetAttribute(xmpp::kQnType) != "error") PresenceReceived(*stanza);
  }
  // Blocked rather than done, so the task lives on for later presences.
  return STATE_BLOCKED;
}

bool MessageListenerTask::HandleStanza(const xmpp::XmlElement& stanza) {
  if (!IsClientStanza(stanza, "message")) return false;
  const std::string& type = stanza.GetAttribute(xmpp::kQnType);
  // A missing type means normal in XMPP. Others, such as groupchat or error, are refused.
  if (!type.empty() && type != "chat" && type != "normal") return false;
  bool carries_body = HasBody(stanza);
  if (!carries_body) {
    const xmpp::XmlElement* forwarded = FindForwarded(stanza);
    const xmpp::XmlElement* inner = nullptr;
    if (forwarded) {
      // The forwarded copy may keep jabber:client or take the forward
      // namespace; its body is in the copy's own namespace.
      inner = forwarded->FindChild(xmpp::QualifiedName(kNsForward, "message"));
      if (inner == nullptr)
        inner = forwarded->FindChild(xmpp::QualifiedName(xmpp::kNsClient, "message"));
    }
    carries_body = inner != nullptr &&
                   inner->FindChild(xmpp::QualifiedName(inner->Name().Namespace(), "body"));
  }
  if (!carries_body) return false;
  // The receiver gets the outer stanza and has to look into a forwarded copy itself.
  MessageReceived(stanza);
  return true;
}

}  // namespace arx::chat
