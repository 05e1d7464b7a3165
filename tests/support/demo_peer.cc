// arx-demo-peer: a second player of the demo world, logged in to the development chat service
// through our bare XMPP client. It stays online, answers every one-to-one message with an echo
// and now and then changes its availability, status message and game status, so that the
// demo player's friend list and conversations have something to show.
//
//   arx-demo-peer --account ID [--service DIR] [--interval SECS]
//
// The service is the one of DIR (else $ARX_DEVSERVICE_DIR); the password comes from its
// accounts file. SIGINT or SIGTERM logs out and ends the program with 0; a lost connection
// ends it with 1.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dev_service.h"
#include "xmpp/client/xmpp_client.h"
#include "xmpp/engine/engine_error.h"
#include "xmpp/engine/engine_state.h"
#include "xmpp/tasks/xmpp_task.h"
#include "xmpp/xml/jid.h"
#include "xmpp/xml/qualified_name.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"
#include "xmpp_connection.h"

namespace {

using arx::xmpp::EngineState;
using arx::xmpp::Jid;
using arx::xmpp::QualifiedName;
using arx::xmpp::XmlElement;
using arx::xmpp::XmppClient;
using arx::xmpp::testing::DevService;
using arx::xmpp::testing::XmppConnection;

// What the peer shows in turn: availability, status message and game keys.
struct Mood {
  const char* availability;
  const char* status_message;
  const char* game_status;
  const char* queue_type;
  const char* champion_id;
};
constexpr Mood kMoods[] = {
    {"chat", "Looking for a duo, message me!", "outOfGame", "", ""},
    {"dnd", "In a game, back soon", "inGame", "NORMAL", "2"},
    {"chat", "Looking for a duo, message me!", "inQueue", "RANKED_SOLO_5x5", ""},
    {"away", "Getting a coffee", "outOfGame", "", ""},
};

// The presence a game client sends: the game keys travel as a small document in the status.
std::unique_ptr<XmlElement> PresenceOf(const Mood& mood) {
  XmlElement payload(QualifiedName("", "body"));
  auto add = [&](std::string_view key, const std::string& value) {
    payload.AppendChild(std::make_unique<XmlElement>(QualifiedName(std::string_view(), key)))
        ->SetText(value);
  };
  add("profileIcon", "4022");
  add("statusMsg", mood.status_message);
  add("gameStatus", mood.game_status);
  if (*mood.queue_type != '\0') add("gameQueueType", mood.queue_type);
  if (*mood.champion_id != '\0') {
    add("championId", mood.champion_id);
    add("timeStamp", std::to_string(static_cast<long long>(std::time(nullptr)) * 1000));
  }
  auto presence = std::make_unique<XmlElement>(arx::xmpp::kQnPresence);
  presence->AppendChild(std::make_unique<XmlElement>(arx::xmpp::kQnPriority))->SetText("0");
  presence->AppendChild(std::make_unique<XmlElement>(arx::xmpp::kQnShow))
      ->SetText(mood.availability);
  presence->AppendChild(std::make_unique<XmlElement>(arx::xmpp::kQnStatus))
      ->SetText(payload.ToString());
  return presence;
}

// Answers each one-to-one message with its text behind "echo: ". Carbons and the service's
// own stanzas carry no body of their own and pass by.
class EchoTask : public arx::xmpp::XmppTask {
 public:
  EchoTask(XmppClient* client, std::atomic<int>* echoed)
      : XmppTask(client), client_(client), echoed_(echoed) {}

  bool HandleStanza(const XmlElement& stanza) override {
    if (stanza.Name().LocalPart() != "message" ||
        stanza.GetAttribute(arx::xmpp::kQnType) != "chat") {
      return false;
    }
    const XmlElement* body = stanza.FindChild(arx::xmpp::kQnBody);
    Jid from(stanza.GetAttribute(arx::xmpp::kQnFrom));
    if (body == nullptr || !from.IsValid() || from.BareEquals(client_->Jid())) return false;
    XmlElement reply(arx::xmpp::kQnMessage);
    reply.SetAttribute(arx::xmpp::kQnTo, from.Bare().ToString());
    reply.SetAttribute(arx::xmpp::kQnType, "chat");
    reply.SetAttribute(arx::xmpp::kQnId, "m_demo" + std::to_string(++*echoed_));
    reply.AppendChild(std::make_unique<XmlElement>(arx::xmpp::kQnBody))
        ->SetText("echo: " + body->GetText());
    client_->SendStanza(reply);
    return true;
  }

 protected:
  int ProcessStart() override { return STATE_BLOCKED; }

 private:
  XmppClient* client_;
  std::atomic<int>* echoed_;
};

int Usage(const char* problem) {
  std::fprintf(stderr,
               "arx-demo-peer: %s\nusage: arx-demo-peer --account ID [--service DIR] "
               "[--interval SECS]\n",
               problem);
  return 2;
}

bool ParseInt(const std::string& text, int low, int high, int* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && *out >= low && *out <= high;
}

}  // namespace

int main(int argc, char** argv) {
  int account = 0;
  int interval = 20;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return Usage(("missing value for " + args[i]).c_str());
    const std::string& value = args[i + 1];
    if (args[i] == "--account") {
      if (!ParseInt(value, 1, 1 << 30, &account)) return Usage("--account takes an account id");
    } else if (args[i] == "--service") {
      setenv("ARX_DEVSERVICE_DIR", value.c_str(), 1);
    } else if (args[i] == "--interval") {
      if (!ParseInt(value, 1, 3600, &interval)) return Usage("--interval takes 1 to 3600");
    } else {
      return Usage(("unknown option " + args[i]).c_str());
    }
    ++i;
  }
  if (account == 0) return Usage("--account is needed");

  DevService service;
  std::string error;
  if (!DevService::Load(&service, &error)) return Usage(error.c_str());
  const std::string user = "sum" + std::to_string(account);
  size_t index = 0;
  while (index < service.accounts.size() && service.accounts[index].first != user) ++index;
  if (index == service.accounts.size())
    return Usage(("the service has no account " + user).c_str());
  // The service's certificate is trusted through its own authority, never by skipping checks.
  setenv("SSL_CERT_FILE", service.ca_file.c_str(), 1);

  // Signals are taken by sigtimedwait below; the connection's threads inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::atomic<int> echoed{0};
  XmppConnection connection;
  connection.record_traffic = false;
  connection.on_state = [&](XmppClient* client, EngineState state) {
    if (state != EngineState::Open) return;
    (new EchoTask(client, &echoed))->Start();
    client->SendStanza(*PresenceOf(kMoods[0]));
  };
  connection.Start(XmppConnection::Settings(service, index));
  if (!connection.WaitForState(EngineState::Open, 30)) {
    std::fprintf(stderr, "arx-demo-peer: %s did not log in to %s:%d\n", user.c_str(),
                 service.host.c_str(), service.tls_port);
    return 1;
  }
  std::printf("arx-demo-peer: %s online as %s; echoing messages, a new mood every %d s\n",
              user.c_str(), connection.BoundJid().c_str(), interval);
  std::fflush(stdout);

  size_t mood = 0;
  const timespec wait{interval, 0};
  for (;;) {
    int signal_number = sigtimedwait(&stop_signals, nullptr, &wait);
    if (signal_number == SIGINT || signal_number == SIGTERM) break;
    if (!connection.ClosedReports().empty()) {
      std::fprintf(stderr, "arx-demo-peer: the connection of %s closed\n", user.c_str());
      return 1;
    }
    if (signal_number < 0) {  // the interval passed
      mood = (mood + 1) % std::size(kMoods);
      connection.RunOnThread(
          [&] { connection.pump()->Client()->SendStanza(*PresenceOf(kMoods[mood])); });
    }
  }
  // Offline before the connection goes, so friends see the player leave at once.
  connection.RunOnThread([&] {
    XmlElement gone(arx::xmpp::kQnPresence);
    gone.SetAttribute(arx::xmpp::kQnType, "unavailable");
    connection.pump()->Client()->SendStanza(gone);
  });
  std::printf("arx-demo-peer: stopped after %d echoes\n", echoed.load());
  return 0;
}
