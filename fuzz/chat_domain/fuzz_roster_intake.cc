// The roster and privacy intake on arbitrary server streams: roster results and pushes (our
// service's and, once the service refused the login's request, the standard roster's),
// presences and privacy lists must never crash the model or leave it inconsistent, and what
// peers grow stays within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chat/core/stanza_sender.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/friend_address.h"
#include "chat/domain/privacy.h"
#include "chat/domain/roster.h"
#include "memory_settings.h"
#include "null_chat_services.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"
#include "xmpp/xml/xmpp_stanza_parser.h"

namespace arx::chat {
namespace {

using testing::NullSender;
using NullServices = testing::NullChatServices;

class Intake final : public xmpp::XmppStanzaParseHandler {
 public:
  Intake(Roster& roster, Privacy& privacy) : roster_(roster), privacy_(privacy) {}
  void StartStream(const xmpp::XmlElement&) override {}
  void Stanza(const xmpp::XmlElement& stanza) override {
    if (privacy_.HandleStanza(stanza)) return;
    const std::string& local = stanza.Name().LocalPart();
    if (local == "presence") {
      if (!roster_.HandlePresenceError(stanza)) roster_.HandlePresence(stanza);
    } else if (local == "iq") {
      if (!roster_.HandleRosterPush(stanza)) {
        roster_.OnIqResponse(nullptr, stanza);
        privacy_.OnIqResponse(nullptr, stanza);
      }
    }
  }
  void EndStream() override {}
  void XmlError(int) override {}

 private:
  Roster& roster_;
  Privacy& privacy_;
};

}  // namespace
}  // namespace arx::chat

namespace {

// Aborts when `holds` does not, naming the check's line.
void Check(bool holds, int line = __builtin_LINE()) {
  if (holds) return;
  std::fprintf(stderr, "check of line %d failed\n", line);
  std::abort();
}

// One run of the input, on the chat service or on a standard server.
void Run(const uint8_t* data, size_t size, bool standard) {
  using namespace arx::chat;
  auto storage = std::make_shared<ChatStorage>();
  storage->SetIdentity(arx::xmpp::Jid("sum1@arx.test/QS"), 1, "me");
  storage->set_standard_server(standard);
  NullSender sender;
  NullServices services;
  std::shared_ptr<Settings> settings = testing::MemorySettings();
  Roster roster(sender, storage, services, *settings);
  Privacy privacy(sender, storage, services, roster);
  // The requests of a login, which the seeds answer: rst_req_0 (an error answer to it asks for
  // the standard roster, rst_std_2) and priv_req_1.
  roster.RequestRoster();
  privacy.RequestPrivacyList();
  Intake intake(roster, privacy);
  arx::xmpp::XmppStanzaParser parser(intake);
  static const char kHeader[] =
      "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";
  parser.Parse(kHeader, sizeof(kHeader) - 1, false);
  parser.Parse(reinterpret_cast<const char*>(data), size, false);
  std::vector<ChatStorage::GroupResource> groups = storage->Groups();
  for (const FriendEntry& entry : storage->Friends()) {
    const auto& r = entry.resource;
    // A friend is a player, named by the one address of its id.
    Check(r.id != 0 && FriendIdOf(FriendAddress(r.id)) == r.id);
    // A standard server's contacts show as one of the API's availabilities, whatever they sent.
    // Only where the session was on one all along: the roster's answer tells the session what
    // server it is on, and what came before that answer was read for the server it supposed.
    Check(!(standard && storage->standard_server()) || r.availability == "chat" ||
          r.availability == "away" || r.availability == "dnd" || r.availability == "offline");
    // What a friend's presences hold is bounded.
    Check(entry.presences.size() <= PresenceInfo::kMaxResources);
    Check(r.arx.size() <= PresenceInfo::kMaxGameDataKeys);
    for (const auto& [resource, presence] : entry.presences)
      Check(presence.game_data.size() <= PresenceInfo::kMaxGameDataKeys);
    // A friend's group is one of the groups; the displayed one that, or a meta group.
    bool grouped = r.groupId == 0;
    for (const auto& group : groups) grouped = grouped || group.id == r.groupId;
    Check(grouped);
    Check(r.displayGroupId == r.groupId || r.displayGroupId == kOfflineGroupId ||
          r.displayGroupId == kMobileGroupId);
  }
  for (const auto& request : storage->FriendRequests())
    Check(request.id != 0 && request.direction != Orvo::Client::Api::FriendRequestDirection::both);
  Check(storage->FriendRequests().size() <= ChatStorage::kMaxFriendRequests);
  for (const auto& blocked : storage->BlockedPlayers()) Check(blocked.id != 0);
  Check(storage->queued_presence_count() <= ChatStorage::kMaxQueuedPresences);
  Check(storage->Errors().size() <= ChatStorage::kMaxErrors);
  roster.OnSessionClosed();
  Check(storage->Friends().empty() && storage->FriendRequests().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size, false);
  Run(data, size, true);
  return 0;
}
