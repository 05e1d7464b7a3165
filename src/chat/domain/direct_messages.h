// One-to-one chat messages on the wire: the messages friends send the player,
// the copies (carbons) of what the player's other clients send and receive,
// and the messages the player sends from here, into a friend's conversation
// or a room.
//
// Thread contract: arriving messages come on the session's thread, sends
// from the plugin thread; both add their messages through ConversationModel.
// Messages held until the session's friends are known, or until a silence
// ends, are under their own mutex: the session may end on another thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "xmpp/xml/jid.h"

namespace arx::xmpp {
class XmlElement;
}

namespace arx::chat {

class ChatModelServices;
class ChatStorage;
class ConversationHistory;
class ConversationModel;
class ConversationRooms;
class StanzaSender;
struct ConversationEntry;

class DirectMessages {
 public:
  DirectMessages(StanzaSender& sender, std::shared_ptr<ChatStorage> storage,
                 ChatModelServices& services, ConversationModel& model, ConversationRooms& rooms,
                 const ConversationHistory& history);
  DirectMessages(const DirectMessages&) = delete;
  DirectMessages& operator=(const DirectMessages&) = delete;

  // Inbound, on the session's thread. A chat message (or a carbon of one);
  // true when it is taken, which it is even when it is then dropped.
  bool HandleMessage(const xmpp::XmlElement& stanza);
  // An error message that refuses a message the player sent from here to a friend: the errors
  // show it, naming the conversation. True when taken.
  bool HandleRefusal(const xmpp::XmlElement& stanza);
  // The session's friends are known: messages from players that came before
  // (a standard server delivers what it stored for the player as soon as the
  // player is online, ahead of the roster) are taken or dropped now.
  void OnFriendsKnown();
  // Chat is no longer silenced: the messages kept while it was (only when the
  // service has no archive to catch up from afterwards) are filed now.
  void OnSilenceEnded();
  // The session ended: what it held goes with it.
  void OnSessionClosed();

  // How many messages wait for the session's friends, and how many for the
  // end of a silence, at most; beyond it the oldest go.
  static constexpr size_t kMaxHeldMessages = 1000;

  // Sends `body` under `stanza_id` to the conversation's friend, or to its
  // room; false when nothing went out.
  bool Send(const ConversationEntry& conversation, const std::string& stanza_id,
            const std::string& body);

 private:
  // A message as the intake found it on the wire.
  struct Intake {
    xmpp::Jid sender;
    xmpp::Jid peer;
    std::string stanza_id;
    std::string body;
    std::string timestamp;
    std::string type;
  };
  void Receive(const Intake& intake);
  static void Hold(std::deque<Intake>& queue, const Intake& intake);
  void ReceiveAll(std::deque<Intake>& queue);

  StanzaSender& sender_;
  std::shared_ptr<ChatStorage> storage_;
  ChatModelServices& services_;
  ConversationModel& model_;
  ConversationRooms& rooms_;
  const ConversationHistory& history_;
  std::mutex held_mutex_;
  std::deque<Intake> held_;
  std::deque<Intake> silenced_;
};

}  // namespace arx::chat
