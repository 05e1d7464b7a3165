// Reconnects: the development chat service is killed (SIGKILL, as in a crash) --kills times
// (default 100) at random points of player A's session and started again. Each round ends
// with A's session loaded again, checked whole: the friend list as after the first login,
// the conversation with B there, every message A held before still there, none twice. At
// the end A's memory counters, threads and open descriptors are compared with their values
// after the first login (both taken after the conversation is cleared, so that the messages
// of the run do not count). B, the other player, also runs the plugin and sends A messages.
//
// Where each kill lands is read from the service's log and A's session state:
//   backoff   the service is back but nobody has connected yet (A waits out its delay);
//   tls-sasl  a client has connected and not yet authenticated (TLS handshake, SASL);
//   bind      authenticated, A's session not yet connected (resource binding, session);
//   loading   A connected, not loaded (roster, privacy list, recent conversations);
//   loaded    A loaded and idle;
//   traffic   A loaded while A and B send each other messages.
// The service is killed and started directly (its pid file and configuration), without the
// script's account set-up, so that a kill lands within milliseconds of the chosen moment.
//
// --login-window (seconds, default 0.15) is how long after a client's connection the login
// kills may land; the tally of where they landed shows whether it spans the whole login.
//
//   build/normal/bin/reconnect_soak [--kills=100] [--seed=<n>] [--login-window=0.15]
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "soak_support.h"

namespace {

using arx::soak::Clock;
using arx::soak::kPlayerA;
using arx::soak::kPlayerB;
using arx::soak::MessagePump;
using arx::testing::ChatHost;
using arx::testing::Eventually;
using arx::xmpp::testing::DevService;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The service's process, killed and started without the script.
class ServiceProcess {
 public:
  explicit ServiceProcess(const DevService& service) : dir_(service.dir), port_(service.tls_port) {}

  pid_t Pid() const {
    std::ifstream file(dir_ + "/prosody.pid");
    long pid = 0;
    file >> pid;
    return static_cast<pid_t>(pid);
  }
  bool Kill() {
    pid_t pid = Pid();
    if (pid <= 0 || kill(pid, SIGKILL) != 0) return false;
    bool gone = Eventually([&] { return !arx::soak::ProcessExists(pid); });
    std::remove((dir_ + "/prosody.pid").c_str());
    return gone;
  }
  // Starts the server without waiting for it to listen.
  bool Launch() {
    std::string line =
        "prosody --config '" + dir_ + "/prosody.cfg.lua' -D >>'" + dir_ + "/prosody.stdout' 2>&1";
    return std::system(line.c_str()) == 0;
  }
  bool Start() {
    return Launch() &&
           Eventually([&] { return Pid() > 0 && PortOpen(); }, std::chrono::seconds(30));
  }
  // Waits, polling every millisecond, until the log from `offset` on holds `text`.
  bool WaitForLog(size_t offset, const std::string& text, std::chrono::seconds limit) const {
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
      if (LogFrom(offset).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // The service's log from `offset` on.
  std::string LogFrom(size_t offset) const {
    std::ifstream file(dir_ + "/prosody.log", std::ios::binary);
    file.seekg(0, std::ios::end);
    auto size = static_cast<size_t>(file.tellg());
    if (offset >= size) return "";
    file.seekg(static_cast<std::streamoff>(offset));
    std::string text(size - offset, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
  }
  size_t LogSize() const {
    std::ifstream file(dir_ + "/prosody.log", std::ios::binary | std::ios::ate);
    return file ? static_cast<size_t>(file.tellg()) : 0;
  }

 private:
  bool PortOpen() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return open;
  }

  std::string dir_;
  int port_;
};

// The ids of a JSON array of records.
std::set<std::string> Ids(const std::string& answer, const char* member) {
  std::set<std::string> ids;
  if (answer.rfind("200 ", 0) != 0) return ids;
  rapidjson::Document list;
  list.Parse(answer.c_str() + 4);
  if (!list.IsArray()) return ids;
  for (const auto& item : list.GetArray()) {
    if (!item.IsObject() || !item.HasMember(member)) continue;
    const rapidjson::Value& id = item[member];
    if (id.IsString()) ids.insert(id.GetString());
    if (id.IsUint64()) ids.insert(std::to_string(id.GetUint64()));
  }
  return ids;
}

// The records of a conversation's messages with `body`, as JSON.
std::string Records(const std::string& answer, const std::string& body) {
  std::string records;
  rapidjson::Document list;
  list.Parse(answer.c_str() + std::min<size_t>(4, answer.size()));
  if (!list.IsArray()) return records;
  for (const auto& item : list.GetArray()) {
    if (!item.IsObject() || !item.HasMember("body") || !item["body"].IsString() ||
        body != item["body"].GetString())
      continue;
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    item.Accept(writer);
    records += text.GetString();
  }
  return records;
}

// The bodies of a conversation's messages, with how often each is there.
std::map<std::string, int> Bodies(const std::string& answer) {
  std::map<std::string, int> bodies;
  if (answer.rfind("200 ", 0) != 0) return bodies;
  rapidjson::Document list;
  list.Parse(answer.c_str() + 4);
  if (!list.IsArray()) return bodies;
  for (const auto& item : list.GetArray()) {
    if (item.IsObject() && item.HasMember("body") && item["body"].IsString())
      ++bodies[item["body"].GetString()];
  }
  return bodies;
}

std::string MessagesPath() {
  return "/arx-chat/v1/conversations/" + std::to_string(kPlayerB) + "/messages";
}

// Waits until the session has loaded again after the last Mark().
bool WaitReloaded(ChatHost& host, std::chrono::seconds limit) {
  return host.WaitForEventMatching(R"("uri":"/arx-chat/v1/session".*"sessionState":"loaded")",
                                   limit);
}

struct Steady {
  arx::soak::MemoryFigures memory;
  arx::soak::ProcessFigures process;
};

// The figures once the plugin has settled: the median live bytes of a few readings.
Steady Settle(ChatHost& host) {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<arx::soak::MemoryFigures> readings(5);
  for (auto& m : readings) {
    arx::soak::ReadMemory(host, &m);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::sort(readings.begin(), readings.end(),
            [](const auto& x, const auto& y) { return x.live_bytes() < y.live_bytes(); });
  return {readings[readings.size() / 2], arx::soak::ReadProcess(host.pid())};
}

class Soak {
 public:
  Soak(const DevService& service, unsigned seed, double login_window)
      : service_(service), process_(service), random_(seed), login_window_(login_window) {}

  int Run(int kills);

 private:
  bool SetUp();
  // Checks that A is whole after a reconnect; false with the finding printed.
  bool CheckWhole(int round);
  // Kills the service now, classifying the moment from A's state and the service's log.
  void KillNow(const std::string& planned, size_t log_from);
  bool Restart();
  // One round: a kill at a random point, the service back and A loaded again.
  bool Round(int round);
  std::string ClassifyFromLog(size_t log_from) const;
  void Fail(int round, const std::string& what);

  const DevService& service_;
  ServiceProcess process_;
  std::mt19937 random_;
  std::unique_ptr<ChatHost> a_;
  std::unique_ptr<ChatHost> b_;
  std::set<std::string> friends_a_, friends_b_;
  std::map<std::string, int> held_;  // A's messages at the last check
  int next_a_ = 0, next_b_ = 0;
  int kills_ = 0;
  std::map<std::string, int> landed_;
  std::vector<double> reload_seconds_;
  std::vector<std::string> failures_;
  // Seconds after a client's connection within which the login kills land.
  double login_window_;
};

void Soak::Fail(int round, const std::string& what) {
  std::string line = "round " + std::to_string(round) + ": " + what;
  std::printf("  FAILURE %s\n", line.c_str());
  failures_.push_back(line);
  // The hosts' logs of the round, for the diagnosis.
  const std::string prefix = service_.dir + "/failure-" + std::to_string(round);
  std::ofstream(prefix + "-A.log") << a_->log();
  std::ofstream(prefix + "-B.log") << b_->log();
}

bool Soak::SetUp() {
  std::string error;
  a_ = arx::testing::OnlineChatHost(service_, kPlayerA, &error);
  b_ = a_ ? arx::testing::OnlineChatHost(service_, kPlayerB, &error) : nullptr;
  if (!b_ || !arx::testing::Befriend(*a_, *b_, &error)) {
    std::fprintf(stderr, "set-up failed: %s\n", error.c_str());
    return false;
  }
  for (auto [host, peer] : {std::pair{a_.get(), kPlayerB}, std::pair{b_.get(), kPlayerA}}) {
    std::string opened = host->Post("/arx-chat/v1/conversations",
                                    R"({"id":")" + std::to_string(peer) + R"(","type":"chat"})");
    if (opened.rfind("200", 0) != 0 && opened.find("already exists") == std::string::npos) {
      std::fprintf(stderr, "set-up failed: the conversation did not open: %s\n", opened.c_str());
      return false;
    }
  }
  friends_a_ = Ids(a_->Get("/arx-chat/v1/friends"), "id");
  friends_b_ = Ids(b_->Get("/arx-chat/v1/friends"), "id");
  if (!friends_a_.count(std::to_string(kPlayerB))) {
    std::fprintf(stderr, "set-up failed: B is not among A's friends\n");
    return false;
  }
  return true;
}

std::string Soak::ClassifyFromLog(size_t log_from) const {
  std::string log = process_.LogFrom(log_from);
  // Sessions that connected since the restart, and those that authenticated.
  std::set<std::string> connected, authenticated;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string month, day, time, session;
    fields >> month >> day >> time >> session;
    if (line.find("Client connected") != std::string::npos) connected.insert(session);
    if (line.find("Authenticated as sum" + std::to_string(kPlayerA)) != std::string::npos)
      authenticated.insert(session);
  }
  if (connected.empty()) return "backoff";
  if (!authenticated.empty()) return "bind";
  return "tls-sasl";
}

void Soak::KillNow(const std::string& planned, size_t log_from) {
  std::string state = arx::soak::SessionState(*a_);
  if (!process_.Kill()) std::printf("  the service did not die\n");
  ++kills_;
  std::string landed = planned;
  if (planned == "login") {
    if (state == "connected") {
      landed = "loading";
    } else if (state == "loaded") {
      landed = "loaded";
    } else {
      landed = ClassifyFromLog(log_from);
    }
  }
  ++landed_[landed];
  std::printf("  kill %3d: %s (A was %s)\n", kills_, landed.c_str(), state.c_str());
  std::fflush(stdout);
}

bool Soak::Restart() { return process_.Start(); }

bool Soak::CheckWhole(int round) {
  bool whole = true;
  std::set<std::string> friends_a = Ids(a_->Get("/arx-chat/v1/friends"), "id");
  if (friends_a != friends_a_) {
    Fail(round, "A's friend list has " + std::to_string(friends_a.size()) + " friends, not " +
                    std::to_string(friends_a_.size()));
    whole = false;
  }
  std::set<std::string> conversations = Ids(a_->Get("/arx-chat/v1/conversations"), "id");
  if (!conversations.count(std::to_string(kPlayerB))) {
    Fail(round, "A's conversation with B is missing");
    whole = false;
  }
  const std::string listed = a_->Get(MessagesPath());
  std::map<std::string, int> bodies = Bodies(listed);
  int lost = 0, twice = 0;
  for (const auto& [body, count] : held_) {
    if (!bodies.count(body) && lost++ == 0) Fail(round, "A lost the message '" + body + "'");
  }
  for (const auto& [body, count] : bodies) {
    if (count > 1 && twice++ == 0)
      Fail(round,
           "A holds '" + body + "' " + std::to_string(count) + " times: " + Records(listed, body));
  }
  if (lost > 1) Fail(round, "A lost " + std::to_string(lost) + " messages in all");
  if (lost || twice) whole = false;
  held_ = bodies;
  std::set<std::string> friends_b = Ids(b_->Get("/arx-chat/v1/friends"), "id");
  if (friends_b != friends_b_) {
    Fail(round, "B's friend list has " + std::to_string(friends_b.size()) + " friends, not " +
                    std::to_string(friends_b_.size()));
    whole = false;
  }
  return whole;
}

bool Soak::Round(int round) {
  std::uniform_real_distribution<double> unit(0, 1);
  double kind = unit(random_);
  a_->Mark();
  b_->Mark();
  if (kind < 0.3) {
    // During message traffic.
    {
      // Posts fail while the service is down.
      MessagePump a_to_b(a_->port(), kPlayerB, "rc a2b ", 0.05, 10, &next_a_);
      MessagePump b_to_a(b_->port(), kPlayerA, "rc b2a ", 0.05, 10, &next_b_);
      std::this_thread::sleep_for(
          std::chrono::milliseconds(300 + static_cast<int>(unit(random_) * 1700)));
      // What A holds now must survive the kill.
      for (const auto& [body, count] : Bodies(a_->Get(MessagesPath()))) held_[body] = count;
      KillNow("traffic", 0);
    }
    if (!Restart()) return false;
  } else {
    // A loaded session first goes down, then the kill that counts lands in the reconnect:
    // in the delay, or after a client has connected, anywhere within the time a login takes.
    KillNow("loaded", 0);
    size_t log_from = process_.LogSize();
    // The plugins may connect before the server could be seen listening: the kill is timed
    // from the launch or from the first connection, not from a completed start.
    if (!process_.Launch()) return false;
    a_->Mark();
    if (kind < 0.4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(unit(random_) * 500)));
    } else {
      // A new connection shows in the log as soon as the service accepts it.
      process_.WaitForLog(log_from, "Client connected", std::chrono::seconds(90));
      std::this_thread::sleep_for(
          std::chrono::microseconds(static_cast<int64_t>(unit(random_) * login_window_ * 1e6)));
    }
    KillNow("login", log_from);
    if (!Restart()) return false;
  }
  a_->Mark();
  b_->Mark();
  auto back = Clock::now();
  bool reloaded = WaitReloaded(*a_, std::chrono::seconds(150));
  double seconds = Seconds(Clock::now() - back);
  if (!reloaded) {
    Fail(round, "A's session did not load again within 150 s (state " +
                    arx::soak::SessionState(*a_) + ")");
    return true;
  }
  reload_seconds_.push_back(seconds);
  if (!WaitReloaded(*b_, std::chrono::seconds(150)))
    Fail(round, "B's session did not load again within 150 s");
  CheckWhole(round);
  return true;
}

int Soak::Run(int kills) {
  if (!SetUp()) return 1;
  // The first login's figures, with the conversation empty.
  a_->Delete(MessagesPath());
  Steady first = Settle(*a_);
  std::printf("after the first login: live bytes %lld, live allocations %lld, threads %d, fds %d\n",
              static_cast<long long>(first.memory.live_bytes()),
              static_cast<long long>(first.memory.live_allocations()), first.process.threads,
              first.process.fds);
  std::fflush(stdout);
  auto start = Clock::now();
  for (int round = 0; kills_ < kills; ++round) {
    if (!Round(round)) {
      std::printf("the service did not start again; stopping\n");
      failures_.push_back("the service did not start again");
      break;
    }
  }
  double minutes = Seconds(Clock::now() - start) / 60;
  a_->Delete(MessagesPath());
  Steady last = Settle(*a_);

  std::printf("\n%d kills in %.1f minutes; where they landed:", kills_, minutes);
  for (const auto& [where, count] : landed_) std::printf(" %s %d", where.c_str(), count);
  std::printf("\nA loaded again after a restart: p50 %.2f s, max %.2f s (%zu reloads)\n",
              arx::soak::Percentile(reload_seconds_, 0.5),
              arx::soak::Percentile(reload_seconds_, 1), reload_seconds_.size());
  auto ratio = [](double end, double begin) { return begin != 0 ? end / begin : 0; };
  std::printf("live bytes        %lld -> %lld  (%.3f)\n",
              static_cast<long long>(first.memory.live_bytes()),
              static_cast<long long>(last.memory.live_bytes()),
              ratio(static_cast<double>(last.memory.live_bytes()),
                    static_cast<double>(first.memory.live_bytes())));
  std::printf("live allocations  %lld -> %lld  (%.3f)\n",
              static_cast<long long>(first.memory.live_allocations()),
              static_cast<long long>(last.memory.live_allocations()),
              ratio(static_cast<double>(last.memory.live_allocations()),
                    static_cast<double>(first.memory.live_allocations())));
  std::printf("threads           %d -> %d  (%s -> %s)\n", first.process.threads,
              last.process.threads, arx::soak::ThreadNames(first.process).c_str(),
              arx::soak::ThreadNames(last.process).c_str());
  std::printf("open fds          %d -> %d\n", first.process.fds, last.process.fds);
  std::printf("failures: %zu\n", failures_.size());
  for (const std::string& f : failures_) std::printf("  %s\n", f.c_str());
  return failures_.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  arx::soak::Flags flags(argc, argv);
  const int kills = static_cast<int>(flags.Number("kills", 100));
  const unsigned seed =
      static_cast<unsigned>(flags.Number("seed", static_cast<double>(time(nullptr))));
  std::printf("seed %u\n", seed);
  const double login_window = flags.Number("login-window", 0.15);
  Soak soak(arx::soak::Service("reconnect"), seed, login_window);
  return soak.Run(kills);
}
