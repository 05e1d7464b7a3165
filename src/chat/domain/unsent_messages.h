// The messages a session may not have delivered: what the service had not
// acknowledged when the link dropped and the session could not be resumed, and
// what was sent while it waited for the resume. On the next session they go
// out again under their original ids (the receiving side files a copy it
// already holds once); a message that can no longer go out is reported in the
// errors table, naming its conversation and its id, never dropped unseen.
//
// Thread contract: called on the plugin thread; the store takes its own lock.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace arx::xmpp {
class XmlElement;
}

namespace arx::chat {

class ChatStorage;
class StanzaSender;

class UnsentMessages {
 public:
  using Stanzas = std::vector<std::unique_ptr<xmpp::XmlElement>>;

  // The texts of the errors it records.
  static constexpr char kConversationGone[] = "conversation-gone";
  static constexpr char kNotSent[] = "message-not-sent";
  static constexpr char kTooLarge[] = "message-too-large";
  static constexpr char kRefusedByService[] = "message-refused";

  UnsentMessages(StanzaSender& sender, std::shared_ptr<ChatStorage> storage);
  UnsentMessages(const UnsentMessages&) = delete;
  UnsentMessages& operator=(const UnsentMessages&) = delete;

  // On a fresh session, after the rooms were joined again: each chat message
  // goes again when its conversation is still there (a room's while it is
  // joined or being joined); the others are reported. Answers (IQ results and
  // errors) and changes asked for (IQ sets) go again; presences and queries are
  // left, with a log line each: the fresh session sends its own. Returns how
  // many went out.
  size_t Resend(Stanzas stanzas);
  // Nothing will be sent any more (the player logged out, the plugin ends):
  // every chat message is reported. Returns how many.
  size_t Report(const Stanzas& stanzas);
  // The session will not send this (again): a chat message is reported under `what`
  // (kTooLarge, kNotSent, kRefusedByService: in flight when the service ended the stream for
  // what it was sent). True when reported.
  bool Refuse(const xmpp::XmlElement& stanza, const char* what);

 private:
  void Record(const xmpp::XmlElement& message, const char* what, uint64_t code);
  // A stanza other than a chat message; true when it went out again.
  bool ResendOther(const xmpp::XmlElement& stanza);

  StanzaSender& sender_;
  std::shared_ptr<ChatStorage> storage_;
};

}  // namespace arx::chat
