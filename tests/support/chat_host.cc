#include "chat_host.h"

#include <signal.h>

#include <rapidjson/document.h>

#include <regex>
#include <sstream>

namespace arx::testing {

namespace {

constexpr char kPreferencesRecord[] = "/arx-player-preferences/v1/preference/VeySocialPreferences";

std::string Answer(const httplib::Result& r) {
  return r ? std::to_string(r->status) + " " + r->body : "no answer";
}

}  // namespace

ChatHost::ChatHost(const xmpp::testing::DevService& service, int account, std::string resources)
    : service_(service),
      account_(account),
      resources_(std::move(resources)),
      display_name_(service.DisplayName(account)) {}

ChatHost::~ChatHost() {
  events_.reset();
  client_.reset();
  process_.reset();
}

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
  mark_ = 0;
  port_ = port;
  return true;
}

void ChatHost::Stop() {
  if (!process_) return;
  if (client_) {
    auto r = client_->Get(std::string("/core") + kPreferencesRecord);
    if (r && r->status == 200) preferences_record_ = r->body;
  }
  events_.reset();
  client_.reset();
  port_ = 0;
  process_->Stop(SIGTERM);
  last_log_ = process_->log();
  process_.reset();
}

void ChatHost::LogIn() {
  const std::string user = "sum" + std::to_string(account_);
  const std::string& password = service_.accounts.at(static_cast<size_t>(account_ - 1001)).second;
  if (process_) process_->WatchSecret(password);
  Put("/core/arx-login/v1/login-platform-credentials",
      R"({"username":")" + user + R"(","password":")" + password + R"(","gasToken":null})");
  Put("/core/arx-login/v1/session", R"({"state":"SUCCEEDED","accountId":)" +
                                        std::to_string(account_) + R"(,"username":")" + user +
                                        R"(","isNewPlayer":false,"gasToken":null})");
}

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

void ChatHost::Mark() { mark_ = Events().size(); }

std::string ChatHost::EventsSinceMark() {
  std::string all = Events();
  return mark_ < all.size() ? all.substr(mark_) : "";
}

bool ChatHost::Fence(std::chrono::milliseconds limit) {
  // Removing a key the settings never had publishes its Delete and changes nothing.
  std::string key = "test-fence-" + std::to_string(++fences_);
  if (Delete("/arx-chat/v1/settings/" + key).rfind("20", 0) != 0 || !events_) return false;
  std::string marker = R"("uri":"/arx-chat/v1/settings/)" + key + R"(")";
  return events_->WaitFor(
      [&](const std::string& all) { return all.find(marker) != std::string::npos; }, limit);
}

bool ChatHost::WaitForEvent(const std::string& text, std::chrono::milliseconds limit) {
  if (!events_) return false;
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
  const std::regex expression(pattern);
  size_t from = mark_;
  return events_->WaitFor(
      [&](const std::string& all) {
        std::istringstream lines(all.substr(std::min(from, all.size())));
        for (std::string line; std::getline(lines, line);)
          if (std::regex_search(line, expression)) return true;
        return false;
      },
      limit);
}

uint64_t ChatHost::Counter(const std::string& name) {
  std::string body;
  if (Status("/devhost/status", &body) != 200) return 0;
  rapidjson::Document status;
  status.Parse(body.c_str());
  if (!status.IsObject() || !status.HasMember("counters")) return 0;
  const rapidjson::Value& counters = status["counters"];
  auto it = counters.FindMember(name.c_str());
  return it != counters.MemberEnd() && it->value.IsUint64() ? it->value.GetUint64() : 0;
}

std::string ChatHost::log() const { return process_ ? process_->log() : last_log_; }

size_t ChatHost::LogCount(const std::string& text) const {
  std::string all = log();
  size_t count = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
  return count;
}

std::unique_ptr<ChatHost> OnlineChatHost(const xmpp::testing::DevService& service, int account,
                                         std::string* error, int chat_port) {
  auto host = std::make_unique<ChatHost>(service, account);
  host->set_chat_port(chat_port);
  if (!host->Start(error)) return nullptr;
  host->LogIn();
  if (!host->WaitLoaded()) {
    *error = "the session of " + std::to_string(account) + " did not load: " + host->log();
    return nullptr;
  }
  return host;
}

bool Befriend(ChatHost& a, ChatHost& b, std::string* error) {
  std::string b_id = std::to_string(b.account()), a_id = std::to_string(a.account());
  if (a.Get("/arx-chat/v1/friends/" + b_id).rfind("200", 0) == 0) return true;
  // Friends are roster items of the service's own roster, which a standard server does not
  // serve: the plugin can have none there, whatever the server's roster holds.
  if (!a.service().RunsServiceModules()) {
    *error = "the plugin's roster is the service's own, which this server does not serve";
    return false;
  }
  std::string asked =
      a.Post("/arx-chat/v1/friend-requests", R"({"name":")" + b.display_name() + R"("})");
  bool accepted =
      asked.rfind("200", 0) == 0 && Eventually([&] {
        return b.Get("/arx-chat/v1/friend-requests").find(R"("id":)" + a_id) != std::string::npos;
      }) &&
      b.Put("/arx-chat/v1/friend-requests/" + a_id, "{}").rfind("200", 0) == 0 && Eventually([&] {
        return a.Get("/arx-chat/v1/friends/" + b_id).rfind("200", 0) == 0 &&
               b.Get("/arx-chat/v1/friends/" + a_id).rfind("200", 0) == 0;
      });
  if (!accepted) *error = "the players did not become friends: " + asked;
  return accepted;
}

}  // namespace arx::testing
