// The roster and privacy intake on arbitrary server streams: roster results
// and pushes, presences and privacy lists must never crash the model or
// leave it inconsistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "chat/core/stanza_sender.h"
#include "chat/domain/chat_storage.h"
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
  Intake intake(roster, privacy);
  arx::xmpp::XmppStanzaParser parser(intake);
  static const char kHeader[] =
      "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";
  parser.Parse(kHeader, sizeof(kHeader) - 1, false);
  parser.Parse(reinterpret_cast<const char*>(data), size, false);
  for (const FriendEntry& entry : storage->Friends()) {
    if (entry.resource.id == 0) std::abort();
    // A standard server's contacts show as one of the API's availabilities, whatever they sent.
    const std::string& availability = entry.resource.availability;
    if (standard && availability != "chat" && availability != "away" && availability != "dnd" &&
        availability != "offline") {
      std::abort();
    }
  }
  if (storage->queued_presence_count() > ChatStorage::kMaxQueuedPresences) std::abort();
  roster.OnSessionClosed();
  if (!storage->Friends().empty() || !storage->FriendRequests().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size, false);
  Run(data, size, true);
  return 0;
}
