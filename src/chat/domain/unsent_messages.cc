/*
 * Sends what the last session left undelivered through the new one, and writes an error for each
 * chat message that cannot go. IsChatMessage splits the stanzas: chat messages are checked against
 * the stored conversations, the rest go to ResendOther, which only logs what it drops. Refuse and
 * Report send nothing and end in the same Record, so a lost message looks alike in the store
 * whichever way it was lost.
 */
#include "chat/domain/unsent_messages.h"

#include <optional>
#include <string>

#include "chat/core/stanza_sender.h"
#include "chat/domain/chat_storage.h"
#include "runtime/log.h"
#include "xmpp/xml/jid.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::chat {

using runtime::kLogDbg;
using runtime::kLogWarn;
using xmpp::XmlElement;

namespace {

constexpr uint64_t kGone = 404;
constexpr uint64_t kUnavailable = 503;

// A message of the conversations: one-to-one or room text with a body.
bool IsChatMessage(const XmlElement& stanza) {
  if (stanza.Name().LocalPart() != "message") return false;
  const std::string& type = stanza.GetAttribute(xmpp::kQnType);
  // A message without a type passes, while one typed "error" or "headline" does not and is treated
  // like any other stanza.
  if (type != "chat" && type != "groupchat" && !type.empty()) return false;
  for (const XmlElement* child = stanza.FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (child->Name().LocalPart() == "body") return true;
  }
  return false;
}

}  // namespace

UnsentMessages::UnsentMessages(StanzaSender& sender, std::shared_ptr<ChatStorage> storage)
    : sender_(sender), storage_(std::move(storage)) {}

void UnsentMessages::Record(const XmlElement& message, const char* what, uint64_t code) {
  std::string to = xmpp::Jid(message.GetAttribute(xmpp::kQnTo)).Bare().ToString();
  std::optional<ConversationEntry> conversation = storage_->FindConversationByAddress(to);
  // The error names the conversation by its id, or by the bare address when the store no longer
  // holds it, so a message to a vanished conversation can still be told apart.
  const std::string& named = conversation ? conversation->resource.id : to;
  const std::string& id = message.GetAttribute(xmpp::kQnId);
  runtime::Log(kLogWarn, kLogDbg, "message '%s' to conversation '%s' was not sent: %s", id.c_str(),
               named.c_str(), what);
  storage_->RecordError(named, code, what, id);
}

size_t UnsentMessages::Resend(Stanzas stanzas) {
  size_t sent = 0;
  for (const auto& stanza : stanzas) {
    if (!stanza) continue;
    if (!IsChatMessage(*stanza)) {
      if (ResendOther(*stanza)) ++sent;
      continue;
    }
    std::string to = xmpp::Jid(stanza->GetAttribute(xmpp::kQnTo)).Bare().ToString();
    std::optional<ConversationEntry> conversation = storage_->FindConversationByAddress(to);
    // A room the player is not in (left, removed, never joined again) takes
    // nothing from the player.
    bool room = conversation && conversation->resource.type != "chat";
    // Only room statuses 1 and 2 let a message out. A room that has no status yet counts as not
    // joined, and its message is recorded as gone.
    bool in_room = room && conversation->room_status &&
                   (*conversation->room_status == 1 || *conversation->room_status == 2);
    if (!conversation || (room && !in_room)) {
      Record(*stanza, kConversationGone, kGone);
      continue;
    }
    // A failed send does not end the loop: each later stanza is still tried and, if it fails too,
    // gets an error of its own.
    if (sender_.Send(*stanza) != xmpp::XmppReturn::Ok) {
      Record(*stanza, kNotSent, kUnavailable);
      continue;
    }
    ++sent;
  }
  return sent;
}

bool UnsentMessages::ResendOther(const XmlElement& stanza) {
  const std::string& type = stanza.GetAttribute(xmpp::kQnType);
  const std::string& id = stanza.GetAttribute(xmpp::kQnId);
  // Answers are owed whatever the session, and changes asked for are still wanted; what the
  // fresh session asks and announces itself (queries, presences) would only be said twice.
  bool again = stanza.Name().LocalPart() == "iq" && type != "get";
  // An IQ of type "get" never reaches Send, since again is false for it. For the others the log
  // line below tells a refused send from a stanza left out on purpose.
  if (again && sender_.Send(stanza) == xmpp::XmppReturn::Ok) return true;
  runtime::Log(kLogWarn, kLogDbg, "%s '%s' (%s) of the last session was not sent again: %s",
               stanza.Name().LocalPart().c_str(), id.c_str(), type.c_str(),
               again ? "the session refused it" : "the fresh session sends its own");
  return false;
}

bool UnsentMessages::Refuse(const XmlElement& stanza, const char* what) {
  if (!IsChatMessage(stanza)) return false;
  constexpr uint64_t kTooLargeCode = 413;
  constexpr uint64_t kRefusedCode = 406;
  // The view makes the comparisons below go by text. Comparing the bare pointers would depend on
  // which array the caller passed. A text that matches neither constant is recorded with 503.
  std::string_view why(what);
  Record(stanza, what,
         why == kTooLarge           ? kTooLargeCode
         : why == kRefusedByService ? kRefusedCode
                                    : kUnavailable);
  return true;
}

size_t UnsentMessages::Report(const Stanzas& stanzas) {
  size_t reported = 0;
  for (const auto& stanza : stanzas) {
    // Null entries are skipped and other stanzas are not counted, so the result is the number of
    // errors written.
    if (!stanza || !IsChatMessage(*stanza)) continue;
    Record(*stanza, kNotSent, kUnavailable);
    ++reported;
  }
  return reported;
}

}  // namespace arx::chat
