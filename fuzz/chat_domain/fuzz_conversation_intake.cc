// The conversation intake on arbitrary server streams: messages and carbons,
// read marks, archive answers (history, recent conversations, clearing,
// acknowledgements), archive errors and room traffic (presences, messages,
// errors, invitations and the joins they make) must never crash the model or
// leave it inconsistent. Conversations keep a few messages only, so that what
// falls out of them is fuzzed too; nothing but the two sides speaks in a
// one-to-one conversation, whatever a room's name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "chat/core/stanza_sender.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/conversations.h"
#include "chat/domain/friend_address.h"
#include "null_chat_services.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xmpp_stanza_parser.h"

namespace arx::chat {
namespace {

using testing::NullSender;
class Intake final : public xmpp::XmppStanzaParseHandler {
 public:
  explicit Intake(Conversations& conversations) : conversations_(conversations) {}
  void StartStream(const xmpp::XmlElement&) override {}
  // In the plugin's order: the rooms' route before the message listener.
  void Stanza(const xmpp::XmlElement& stanza) override {
    if (conversations_.HandleRoomStanza(stanza)) return;
    if (conversations_.HandleMessage(stanza)) return;
    if (stanza.Name().LocalPart() == "iq") conversations_.OnIqResponse(stanza);
  }
  void EndStream() override {}
  void XmlError(int) override {}

 private:
  Conversations& conversations_;
};

// Aborts when `holds` does not, naming the check's line.
void Check(bool holds, int line = __builtin_LINE()) {
  if (holds) return;
  std::fprintf(stderr, "check of line %d failed\n", line);
  std::abort();
}

constexpr size_t kKept = 8;

// A stopped clock: what arrives without a stamp arrives in the same millisecond whatever the
// speed of the run, so every finding reproduces.
class StoppedClockServices final : public testing::NullChatServices {
 public:
  int64_t NowMillis() const override { return 1714557600000; }
};

}  // namespace
}  // namespace arx::chat

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace arx::chat;
  auto storage = std::make_shared<ChatStorage>();
  storage->SetIdentity(arx::xmpp::Jid("sum1@arx.test/QS"), 1, "me");
  storage->SetMessagesPerConversation(kKept);
  for (uint64_t id : {2, 3, 4}) {
    FriendEntry entry;
    entry.resource.id = id;
    entry.resource.name = "p" + std::to_string(id);
    storage->PutFriend(entry);
  }
  ConversationEntry club;
  club.resource.id = "club1";
  club.resource.type = "club";
  club.address = "club1@club.arx.test";
  storage->PutConversation(club);
  // A room being joined, so that room presences, messages and errors move its state.
  ConversationEntry room;
  room.resource.id = "raid";
  room.resource.type = "private";
  room.address = "raid@group.arx.test";
  room.room_status = 1;
  storage->PutConversation(room);
  NullSender sender;
  StoppedClockServices services;
  Conversations conversations(sender, storage, services);
  // The requests the seeds answer: recent_conv_req_0, get_msg_hist_req_1
  // (friend 2), recent_conv_req_2, get_msg_hist_req_3 (the club) and
  // msg_ack_req_4.
  conversations.RequestRecentConversations();
  Orvo::Client::Api::ConversationResource chat;
  chat.id = "2";
  chat.type = "chat";
  // The seeds need these to have happened; what they answer does not matter.
  (void)conversations.Create(chat);
  (void)conversations.Activate({"2"});
  (void)conversations.Deactivate();
  conversations.CatchUpAfterSilence();
  ConversationEntry read = *storage->FindConversation("2");
  read.last_read_timestamp = "2024-05-01T10:00:00Z";
  // The conversation exists: it was created above.
  (void)storage->StoreConversationQuietly(read);
  conversations.history().SendPendingAcknowledgements();

  Intake intake(conversations);
  arx::xmpp::XmppStanzaParser parser(intake);
  static const char kHeader[] =
      "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";
  parser.Parse(kHeader, sizeof(kHeader) - 1, false);
  parser.Parse(reinterpret_cast<const char*>(data), size, false);

  size_t groups = 0;
  for (const ConversationEntry& conversation : storage->Conversations()) {
    const auto& r = conversation.resource;
    std::vector<MessageEntry> messages = storage->MessageEntries(r.id);
    const DroppedTraffic dropped = storage->DroppedTrafficOf(r.id);
    Check(messages.size() <= kKept);
    // Unread messages are stored messages, or others' that fell out since the player's last;
    // and every message keeps its own id.
    Check(r.unreadMessageCount <= messages.size() + dropped.count);
    std::map<std::string, const MessageEntry*> ids;
    for (const MessageEntry& m : messages) Check(ids.emplace(m.resource.id, &m).second);
    // A message is filed once: no sender has two messages under one stanza id.
    std::set<std::pair<std::string, std::string>> copies;
    for (const MessageEntry& m : messages) {
      if (!m.stanza_id.empty()) Check(copies.insert({m.sender, m.stanza_id}).second);
    }
    // The last message is a stored one, as it is stored, not one whose place another took;
    // or the last traffic that fell out, when no traffic is stored.
    if (r.lastMessage) {
      auto stored = ids.find(r.lastMessage->id);
      if (stored == ids.end()) {
        Check(r.lastMessage->id == dropped.last_id);
        for (const MessageEntry& m : messages) Check(!IsConversationTraffic(m.resource.type));
      } else {
        Check(stored->second->resource.type == r.lastMessage->type &&
              stored->second->resource.body == r.lastMessage->body);
      }
    }
    if (r.type == "chat") {
      // Conversations with a friend are only ever created for friends, and only the friend
      // and the player speak in them, each from their own address.
      const uint64_t friend_id = std::stoull(r.id);
      Check(storage->FindFriend(friend_id).has_value());
      for (const MessageEntry& m : messages) {
        Check(m.resource.fromId == friend_id || m.resource.fromId == 1);
        Check(m.sender == FriendAddress(m.resource.fromId).ToString());
      }
    } else {
      ++groups;
      Check(storage->Participants(r.id).size() <= ChatStorage::kMaxParticipants);
    }
  }
  Check(groups <= ChatStorage::kMaxGroupConversations);
  Check(storage->Errors().size() <= ChatStorage::kMaxErrors);
  conversations.OnSessionClosed();
  Check(conversations.OutstandingResults() == 0);
  return 0;
}
