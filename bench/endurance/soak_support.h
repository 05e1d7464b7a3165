// What the soak programs share: their own development chat service, the figures read from a
// development host process (memory counters, threads, descriptors, children), a few
// statistics and the command line.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "chat_host.h"
#include "dev_service.h"

namespace arx::soak {

using Clock = std::chrono::steady_clock;

// The two accounts that the soak programs log in with.
constexpr int kPlayerA = 1012;
constexpr int kPlayerB = 1013;

// A service with a data folder (and so ports) of its own, build/<tree>/devservice-<name> unless
// ARX_DEVSERVICE_DIR says otherwise: the soak programs kill and restart it, which the tests'
// service must never see.
const xmpp::testing::DevService& Service(const std::string& name);

// The plugin's memory counters as /devhost/status shows them.
struct MemoryFigures {
  uint64_t bytes_allocated = 0;
  uint64_t bytes_freed = 0;
  uint64_t allocations = 0;
  uint64_t frees = 0;
  uint64_t peak_live_bytes = 0;
  int64_t live_bytes() const { return static_cast<int64_t>(bytes_allocated - bytes_freed); }
  int64_t live_allocations() const { return static_cast<int64_t>(allocations - frees); }
};
// False when the host does not answer or shows no counters.
bool ReadMemory(testing::ChatHost& host, MemoryFigures* out);

// What a process holds, read from /proc.
struct ProcessFigures {
  int threads = 0;
  int fds = 0;
  std::map<std::string, int> thread_names;  // threads by name (comm)
  std::vector<pid_t> children;
};
ProcessFigures ReadProcess(pid_t pid);
// "name count, ..." of the threads.
std::string ThreadNames(const ProcessFigures& figures);
bool ProcessExists(pid_t pid);

// Where the plugin's session is: the "sessionState" of GET /arx-chat/v1/session, or
// "unanswered".
std::string SessionState(testing::ChatHost& host);

double Percentile(std::vector<double> values, double fraction);
// Least-squares slope of y over x.
double Slope(const std::vector<double>& x, const std::vector<double>& y);

// "--name=value" arguments; Number() falls back to `fallback` when the flag is absent.
class Flags {
 public:
  Flags(int argc, char** argv);
  double Number(const std::string& name, double fallback) const;

 private:
  std::map<std::string, std::string> values_;
};

// Posts numbered messages ("<prefix><n>") through a host to the one-to-one conversation with
// `peer`, one every `period` seconds on a thread of its own, until destroyed. Numbers come from
// `*next` and advance it, so that pumps made one after the other never repeat a body. A post
// that waits (the service being down) is not made up for afterwards.
class MessagePump {
 public:
  MessagePump(int port, int peer, std::string prefix, double period, int read_timeout_seconds,
              int* next);
  ~MessagePump();
  MessagePump(const MessagePump&) = delete;
  MessagePump& operator=(const MessagePump&) = delete;

  // Posts answered 200.
  int sent() const { return sent_; }

 private:
  void Run();

  int port_;
  int peer_;
  std::string prefix_;
  double period_;
  int read_timeout_seconds_;
  int* next_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// Each sent message's body, how many times the receiver published its Create, read from the
// receiver's event stream (the catch-all "OnJsonApiEvent" copies only).
std::map<std::string, int> PublishedMessageBodies(const std::string& events,
                                                  const std::string& body_prefix);

}  // namespace arx::soak
