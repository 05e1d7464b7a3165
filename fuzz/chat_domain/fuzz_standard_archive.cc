// A standard server's message archive on arbitrary server streams: with the first session's
// recent conversations (mam_req_2) and a friend's history (mam_req_3) in flight, results,
// answers (pages that ask for more: mam_req_4 and on), live messages with stanza-ids and
// everything else must never crash the model, file a message twice or into a conversation it
// has no place in, or leave a mark the stream never named.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "chat/core/stanza_sender.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/conversations.h"
#include "null_chat_services.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"
#include "xmpp/xml/xmpp_stanza_parser.h"

namespace arx::chat {
namespace {

using testing::NullSender;

class Intake final : public xmpp::XmppStanzaParseHandler {
 public:
  explicit Intake(Conversations& conversations) : conversations_(conversations) {}
  void StartStream(const xmpp::XmlElement&) override {}
  void Stanza(const xmpp::XmlElement& stanza) override {
    if (conversations_.HandleMessage(stanza)) return;
    if (conversations_.HandleRoomStanza(stanza)) return;
    if (stanza.Name().LocalPart() != "iq") return;
    // The engine hands an answer to the handler of its request: the archive's or the others'.
    if (stanza.GetAttribute(xmpp::kQnId).rfind("mam_req_", 0) == 0) {
      conversations_.history().standard().OnIqResponse(nullptr, stanza);
    } else {
      conversations_.OnIqResponse(stanza);
    }
  }
  void EndStream() override {}
  void XmlError(int) override {}

 private:
  Conversations& conversations_;
};

void Check(bool holds) {
  if (!holds) std::abort();
}

class StoppedClockServices final : public testing::NullChatServices {
 public:
  int64_t NowMillis() const override { return 1714557600000; }
};

std::unique_ptr<xmpp::XmlElement> Stanza(const char* text) {
  std::unique_ptr<xmpp::XmlElement> stanza = xmpp::XmlElement::ParseElement(text);
  Check(stanza != nullptr);
  return stanza;
}

}  // namespace
}  // namespace arx::chat

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace arx::chat;
  auto storage = std::make_shared<ChatStorage>();
  storage->SetIdentity(arx::xmpp::Jid("sum1@arx.test/QS"), 1, "me");
  for (uint64_t id : {2, 3, 4}) {
    FriendEntry entry;
    entry.resource.id = id;
    entry.resource.name = "p" + std::to_string(id);
    storage->PutFriend(entry);
  }
  NullSender sender;
  StoppedClockServices services;
  Conversations conversations(sender, storage, services);
  StandardArchive& archive = conversations.history().standard();
  // A standard server: the service's list refused (recent_conv_req_0), the account's
  // discovery (disco_archive_1) lists the archive, the friends are known.
  conversations.RequestRecentConversations();
  conversations.OnIqResponse(
      *Stanza("<iq xmlns='jabber:client' type='error' id='recent_conv_req_0'><query "
              "xmlns='jabber:iq:orvolabs:archive:list'/><error type='cancel'><service-unavailable "
              "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
  archive.OnIqResponse(nullptr, *Stanza("<iq xmlns='jabber:client' type='result' "
                                        "id='disco_archive_1' from='sum1@arx.test'><query "
                                        "xmlns='http://jabber.org/protocol/disco#info'><feature "
                                        "var='urn:xmpp:mam:2'/></query></iq>"));
  storage->set_roster_loaded(true);
  conversations.OnFriendsKnown();
  Orvo::Client::Api::ConversationResource chat;
  chat.id = "2";
  chat.type = "chat";
  // The conversation and its history request (mam_req_3) only need to have happened.
  (void)conversations.Create(chat);
  (void)conversations.Activate({"2"});
  (void)conversations.Deactivate();
  Check(archive.InUse() && archive.CatchingUp());

  Intake intake(conversations);
  arx::xmpp::XmppStanzaParser parser(intake);
  static const char kHeader[] =
      "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";
  parser.Parse(kHeader, sizeof(kHeader) - 1, false);
  parser.Parse(reinterpret_cast<const char*>(data), size, false);

  // The mark is a position the stream named (an escaped one is named in another spelling).
  std::string mark = archive.LastArchiveId();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Check(mark.empty() || input.find(mark) != std::string_view::npos ||
        input.find('&') != std::string_view::npos);
  for (const ConversationEntry& conversation : storage->Conversations()) {
    const auto& r = conversation.resource;
    std::vector<MessageEntry> messages = storage->MessageEntries(r.id);
    Check(r.unreadMessageCount <= messages.size());
    std::map<std::string, const MessageEntry*> ids;
    for (const MessageEntry& m : messages) Check(ids.emplace(m.resource.id, &m).second);
    // A message is filed once, whichever copies of it came.
    std::set<std::pair<std::string, std::string>> copies;
    for (const MessageEntry& m : messages) {
      if (!m.stanza_id.empty()) Check(copies.insert({m.sender, m.stanza_id}).second);
    }
    if (r.lastMessage) Check(ids.count(r.lastMessage->id) == 1);
    if (r.type != "chat") continue;
    uint64_t peer = std::stoull(r.id);
    Check(storage->FindFriend(peer).has_value());
    // Only the two sides of a conversation write in it.
    for (const MessageEntry& m : messages)
      Check(m.resource.fromId == 1 || m.resource.fromId == peer);
  }
  conversations.OnSessionClosed();
  Check(!archive.CatchingUp() && conversations.OutstandingResults() == 0);
  return 0;
}
