#include "chat_host.h"

#include <signal.h>

#include <rapidjson/document.h>

#include <regex>
#include <sstream>
#include <utility>
#include <vector>

#include "xmpp/client/xmpp_client.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp_connection.h"

namespace arx::testing {

namespace {

// Used twice: as a key of the seed's resources, and after `/core` as the path from which `Stop`
// reads the record back.
constexpr char kPreferencesRecord[] = "/arx-player-preferences/v1/preference/VeySocialPreferences";

// The status comes first, so callers test for success by prefix, as in `rfind("200", 0) == 0`.
std::string Answer(const httplib::Result& r) {
  return r ? std::to_string(r->status) + " " + r->body : "no answer";
}

}  // namespace

// Keeps a reference to `service`, which therefore has to outlive the host.
ChatHost::ChatHost(const xmpp::testing::DevService& service, int account, std::string resources)
    : service_(service),
      account_(account),
      resources_(std::move(resources)),
      display_name_(service.DisplayName(account)) {}

// The reader and the client go before the process they talk to. Unlike `Stop`, this saves no
// preferences.
ChatHost::~ChatHost() {
  events_.reset();
  client_.reset();
  process_.reset();
}

// Builds the seed by joining text, so whatever is inserted has to be valid JSON. The extra
// resources and the saved record each end in a comma because fixed members follow them. A chat
// port of 0 selects the service's TLS port.
std::string ChatHost::Seed() const {
  std::string record;
  if (!preferences_record_.empty())
    record = std::string("\"") + kPreferencesRecord + "\": " + preferences_record_ + ",";
  return R"({"resources": {)" + resources_ + record + R"(
    "/data-store/v1/install-settings/globals": {"region": "DEV"},
    "/data-store/v1/system-settings/region_data": {"DEV": {"servers": {"chat": {
        "chat_host": "127.0.0.1", "chat_port": )" +
         std::to_string(chat_port_ != 0 ? chat_port_ : service_.tls_port) +
         R"(, "allow_self_signed_cert": false}}}},
    "/arx-platform-config/v1/namespaces/Chat/GasTokenChatEnabled": false,
    "/arx-player-preferences/v1/player-preferences-ready": true,
    "/sanitizer/v1/status": {"ready": true, "platformID": "DEV", "locale": "en_US"},
    "/sanitizer/v1/words": ["darn"]
  }})";
}

// Drops the old reader and client first, so none of them outlasts the process it was connected to.
// On failure `process_` stays set, which keeps its log readable, while requests answer "no answer"
// because there is no client.
bool ChatHost::Start(std::string* error) {
  events_.reset();
  client_.reset();
  process_ = std::make_unique<DevhostProcess>(ARX_DEVHOST_PROGRAM, ARX_PLUGIN_PATH, Seed(), "");
  int port = process_->WaitForPort();
  if (port <= 0) {
    *error = process_->log();
    return false;
  }
  client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
  client_->set_read_timeout(30, 0);
  // A request's body goes out apart from its headers: with Nagle's algorithm it would wait
  // for the host's delayed acknowledgement, some 40 ms for every PUT and POST.
  client_->set_tcp_nodelay(true);
  events_ = std::make_unique<DevhostEventReader>(port);
  // The new reader starts a new text, so an offset into the old one means nothing.
  mark_ = 0;
  port_ = port;
  return true;
}

// Does nothing when no process exists, so a second call is harmless.
void ChatHost::Stop() {
  if (!process_) return;
  if (client_) {
    // Has to happen while the host still serves requests. Any answer but 200 keeps the record
    // saved earlier.
    auto r = client_->Get(std::string("/core") + kPreferencesRecord);
    if (r && r->status == 200) preferences_record_ = r->body;
  }
  events_.reset();
  client_.reset();
  port_ = 0;
  process_->Stop(SIGTERM);
  // Taken after the process has ended, so the log includes its shutdown, and before the object
  // that holds it is destroyed.
  last_log_ = process_->log();
  process_.reset();
}

// Test accounts count from 1001, so account 1003 logs in as `sum1003` with the password at index
// 2. The answers are not checked here: a login that did not take shows up as a timeout in
// `WaitLoaded`.
void ChatHost::LogIn() {
  const std::string user = "sum" + std::to_string(account_);
  const std::string& password = service_.accounts.at(static_cast<size_t>(account_ - 1001)).second;
  // Registered before the request that carries the password, so the process knows it from the
  // start.
  if (process_) process_->WatchSecret(password);
  Put("/core/arx-login/v1/login-platform-credentials",
      R"({"username":")" + user + R"(","password":")" + password + R"(","gasToken":null})");
  Put("/core/arx-login/v1/session", R"({"state":"SUCCEEDED","accountId":)" +
                                        std::to_string(account_) + R"(,"username":")" + user +
                                        R"(","isNewPlayer":false,"gasToken":null})");
}

// A missing answer does not contain the text either, so it counts as not loaded yet and the wait
// goes on.
bool ChatHost::WaitLoaded(std::chrono::seconds limit) {
  return Eventually(
      [&] {
        return Get("/arx-chat/v1/session").find(R"("sessionState":"loaded")") != std::string::npos;
      },
      limit);
}

std::string ChatHost::Get(const std::string& path) {
  return client_ ? Answer(client_->Get(path)) : "no answer";
}
std::string ChatHost::Put(const std::string& path, const std::string& json) {
  return client_ ? Answer(client_->Put(path, json, "application/json")) : "no answer";
}
std::string ChatHost::Post(const std::string& path, const std::string& json) {
  return client_ ? Answer(client_->Post(path, json, "application/json")) : "no answer";
}
std::string ChatHost::Delete(const std::string& path) {
  return client_ ? Answer(client_->Delete(path)) : "no answer";
}

int ChatHost::Status(const std::string& path, std::string* body) {
  if (!client_) return 0;
  auto r = client_->Get(path);
  if (!r) return 0;
  if (body) *body = r->body;
  return r->status;
}

std::string ChatHost::Events() { return events_ ? events_->text() : ""; }

// Stores a length, not a copy: a later search from this offset sees only what was appended.
void ChatHost::Mark() { mark_ = Events().size(); }

std::string ChatHost::EventsSinceMark() {
  std::string all = Events();
  // After `Stop` the text is empty while the mark may be larger, and `substr` would throw on a
  // start past the end.
  return mark_ < all.size() ? all.substr(mark_) : "";
}

// Works by order: the marker event is published after all earlier ones, so once it is seen, they
// have arrived as well. The counter gives each call its own key, which is why the whole stream can
// be searched without regard to the mark.
bool ChatHost::Fence(std::chrono::milliseconds limit) {
  // Removing a key the settings never had publishes its Delete and changes nothing.
  std::string key = "test-fence-" + std::to_string(++fences_);
  // The prefix accepts both 200 and 204.
  if (Delete("/arx-chat/v1/settings/" + key).rfind("20", 0) != 0 || !events_) return false;
  // The closing quote belongs to the marker; without it, `test-fence-1` would also be found in
  // `test-fence-10`.
  std::string marker = R"("uri":"/arx-chat/v1/settings/)" + key + R"(")";
  return events_->WaitFor(
      [&](const std::string& all) { return all.find(marker) != std::string::npos; }, limit);
}

bool ChatHost::WaitForEvent(const std::string& text, std::chrono::milliseconds limit) {
  if (!events_) return false;
  // The offset is fixed when the wait begins.
  size_t from = mark_;
  return events_->WaitFor(
      [&](const std::string& all) { return all.find(text, from) != std::string::npos; }, limit);
}

bool ChatHost::WaitForEvents(const std::function<bool(const std::string&, size_t)>& done,
                             std::chrono::milliseconds limit) {
  if (!events_) return false;
  size_t from = mark_;
  return events_->WaitFor([&](const std::string& all) { return done(all, from); }, limit);
}

bool ChatHost::WaitForEventMatching(const std::string& pattern, std::chrono::milliseconds limit) {
  if (!events_) return false;
  // Compiled once, outside the predicate that runs again on arrivals. An invalid pattern throws
  // here, before any waiting.
  const std::regex expression(pattern);
  size_t from = mark_;
  return events_->WaitFor(
      [&](const std::string& all) {
        // The clamp keeps `substr` from throwing if the text is shorter than the mark.
        std::istringstream lines(all.substr(std::min(from, all.size())));
        // Searching line by line keeps a pattern such as `a.*b` from being satisfied by two
        // different events.
        for (std::string line; std::getline(lines, line);)
          if (std::regex_search(line, expression)) return true;
        return false;
      },
      limit);
}

// Returns 0 for a counter at zero and also for a missing answer, an unreadable body or an unknown
// name, so a test should wait for a rise instead of reading meaning into a zero.
uint64_t ChatHost::Counter(const std::string& name) {
  std::string body;
  if (Status("/devhost/status", &body) != 200) return 0;
  rapidjson::Document status;
  status.Parse(body.c_str());
  // `HasMember` may only be called on an object, so the type is tested first.
  if (!status.IsObject() || !status.HasMember("counters")) return 0;
  const rapidjson::Value& counters = status["counters"];
  auto it = counters.FindMember(name.c_str());
  return it != counters.MemberEnd() && it->value.IsUint64() ? it->value.GetUint64() : 0;
}

// After `Stop` this is the log saved from the process that ended.
std::string ChatHost::log() const { return process_ ? process_->log() : last_log_; }

size_t ChatHost::LogCount(const std::string& text) const {
  std::string all = log();
  size_t count = 0;
  // Moves on by one character, so overlapping hits count: `aa` occurs twice in `aaa`.
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
  return count;
}

std::unique_ptr<ChatHost> OnlineChatHost(const xmpp::testing::DevService& service, int account,
                                         std::string* error, int chat_port) {
  auto host = std::make_unique<ChatHost>(service, account);
  // Has to come before `Start`, which writes the port into the seed.
  host->set_chat_port(chat_port);
  // Each early return destroys the host and with it the process, so the log is copied into `error`
  // where it explains the failure.
  if (!host->Start(error)) return nullptr;
  host->LogIn();
  if (!host->WaitLoaded()) {
    *error = "the session of " + std::to_string(account) + " did not load: " + host->log();
    return nullptr;
  }
  return host;
}

namespace {

// Whether `input` from `from_offset` on holds a `tag` element (`<presence`, `<iq`) whose
// attributes include each of `attributes` (name and value), in either quoting.
bool HoldsElement(const std::string& input, size_t from_offset, const std::string& tag,
                  const std::vector<std::pair<std::string, std::string>>& attributes) {
  for (size_t at = input.find(tag, from_offset); at != std::string::npos;
       at = input.find(tag, at + 1)) {
    // The head reaches up to the next `>`, or to the end of the input when the element has not
    // fully arrived.
    std::string head = input.substr(at, input.find('>', at) - at);
    bool all = true;
    for (const auto& [name, value] : attributes) {
      // The leading space stops a name from matching the tail of a longer one, and the closing
      // quote makes the value exact: `subscribe` is not found in `type='subscribed'`.
      all = all && (head.find(" " + name + "='" + value + "'") != std::string::npos ||
                    head.find(" " + name + "=\"" + value + "\"") != std::string::npos);
    }
    if (all) return true;
  }
  return false;
}

}  // namespace

// A standard server knows friends as contacts subscribed both ways: bare clients of the two
// accounts shake hands (RFC 6121), and the server pushes the result to the accounts' sessions.
// What an earlier run left between the two (a subscription one way, a request still pending)
// is removed first, so the handshake starts from nothing whatever came before.
bool SubscribeAccountsBothWays(const xmpp::testing::DevService& service, int a, int b,
                               std::string* error) {
  using xmpp::testing::XmppConnection;
  struct Device {
    std::unique_ptr<XmppConnection> connection = std::make_unique<XmppConnection>();
    std::string address;
    // Where the handshake's part of the input starts.
    size_t start = 0;
    void Send(const std::string& stanza) {
      connection->RunOnThread([&] {
        std::unique_ptr<xmpp::XmlElement> element = xmpp::XmlElement::ParseElement(stanza);
        connection->pump()->Client()->SendStanza(*element);
      });
    }
  } devices[2];
  int accounts[2] = {a, b};
  for (int i = 0; i < 2; ++i) {
    size_t account = static_cast<size_t>(accounts[i] - 1001);
    auto settings = XmppConnection::Settings(service, account);
    // A resource of its own: the plugin's session stays.
    settings.resource = "befriend";
    devices[i].connection->Start(settings);
    devices[i].address = service.accounts.at(account).first + "@" + service.domain;
  }
  for (Device& device : devices) {
    if (!device.connection->WaitForState(xmpp::EngineState::Open)) {
      *error = "a bare client of " + device.address + " did not log in";
      return false;
    }
    // Available, so that subscription requests reach it.
    device.Send("<presence xmlns='jabber:client'/>");
  }
  for (int i = 0; i < 2; ++i) {
    devices[i].Send(
        "<iq xmlns='jabber:client' type='set' id='befriend_clear'>"
        "<query xmlns='jabber:iq:roster'><item jid='" +
        devices[1 - i].address + "' subscription='remove'/></query></iq>");
  }
  for (Device& device : devices) {
    // An error (no such item) does as well as a result.
    if (!Eventually([&] {
          std::string input = device.connection->RawInput();
          size_t at = input.find("id='befriend_clear'");
          if (at == std::string::npos) at = input.find("id=\"befriend_clear\"");
          device.start = at == std::string::npos ? 0 : at;
          return at != std::string::npos;
        })) {
      *error = "the roster of " + device.address + " was not cleared";
      return false;
    }
  }
  auto presence = [](const std::string& to, const char* type) {
    return "<presence xmlns='jabber:client' to='" + to + "' type='" + type + "'/>";
  };
  auto await_request = [&](Device& to, const Device& from) {
    if (Eventually([&] {
          return HoldsElement(to.connection->RawInput(), to.start, "<presence",
                              {{"type", "subscribe"}, {"from", from.address}});
        })) {
      return true;
    }
    *error = "the subscription request of " + from.address + " did not arrive";
    return false;
  };
  // Each answers only a request it has seen: without one, a standard server drops the answer.
  devices[0].Send(presence(devices[1].address, "subscribe"));
  if (!await_request(devices[1], devices[0])) return false;
  devices[1].Send(presence(devices[0].address, "subscribed"));
  devices[1].Send(presence(devices[0].address, "subscribe"));
  if (!await_request(devices[0], devices[1])) return false;
  devices[0].Send(presence(devices[1].address, "subscribed"));
  return true;
}

bool Befriend(ChatHost& a, ChatHost& b, std::string* error) {
  std::string b_id = std::to_string(b.account()), a_id = std::to_string(a.account());
  auto both_listed = [&] {
    return Eventually([&] {
      return a.Get("/arx-chat/v1/friends/" + b_id).rfind("200", 0) == 0 &&
             b.Get("/arx-chat/v1/friends/" + a_id).rfind("200", 0) == 0;
    });
  };
  if (a.Get("/arx-chat/v1/friends/" + b_id).rfind("200", 0) == 0) return true;
  if (!a.service().RunsServiceModules()) {
    if (!SubscribeAccountsBothWays(a.service(), a.account(), b.account(), error)) return false;
    if (both_listed()) return true;
    *error = "the players are subscribed both ways but the plugins do not list each other";
    return false;
  }
  std::string asked =
      a.Post("/arx-chat/v1/friend-requests", R"({"name":")" + b.display_name() + R"("})");
  bool accepted =
      asked.rfind("200", 0) == 0 && Eventually([&] {
        return b.Get("/arx-chat/v1/friend-requests").find(R"("id":)" + a_id) != std::string::npos;
      }) &&
      b.Put("/arx-chat/v1/friend-requests/" + a_id, "{}").rfind("200", 0) == 0 && both_listed();
  if (!accepted) *error = "the players did not become friends: " + asked;
  return accepted;
}

}  // namespace arx::testing
