/*
 * Turns a development host's HTTP answers and /proc entries into plain figures, and adds the
 * statistics, flag parsing and message sending that go with them. The readers take a fresh
 * snapshot per call, so a caller compares two calls to see growth. Failure shows in the result,
 * such as false, -1, 0 or "unanswered". MessagePump is the part with a running thread: it posts
 * through a client of its own while the owner reads an atomic count, and its destructor stops and
 * joins it.
 */
#include "soak_support.h"

#include <dirent.h>
#include <httplib.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace arx::soak {

const xmpp::testing::DevService& Service(const std::string& name) {
  static const std::string dir = std::string(ARX_SOAK_BUILD_DIR) + "/devservice-" + name;
  return xmpp::testing::DevService::Started(dir.c_str(), ARX_DEVSERVICE_DEFAULT_SCRIPT);
}

bool ReadMemory(testing::ChatHost& host, MemoryFigures* out) {
  std::string body;
  if (host.Status("/devhost/status", &body) != 200) return false;
  rapidjson::Document status;
  status.Parse(body.c_str());
  if (!status.IsObject() || !status.HasMember("memory") || !status["memory"].IsObject())
    return false;
  const rapidjson::Value& memory = status["memory"];
  auto read = [&](const char* name, uint64_t* value) {
    auto it = memory.FindMember(name);
    if (it == memory.MemberEnd() || !it->value.IsUint64()) return false;
    *value = it->value.GetUint64();
    return true;
  };
  // The chain stops at the first counter that is missing or not an unsigned integer. On false, the
  // fields before that one have already been overwritten and the later ones keep their old values.
  return read("bytesAllocated", &out->bytes_allocated) && read("bytesFreed", &out->bytes_freed) &&
         read("allocations", &out->allocations) && read("frees", &out->frees) &&
         read("peakLiveBytes", &out->peak_live_bytes);
}

namespace {

int CountEntries(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  // -1 keeps "could not be opened", as for a process that is gone, apart from an empty folder's 0.
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// The parent of a process, from the field after the name in /proc/<pid>/stat; -1 when gone.
pid_t ParentOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name is in parentheses and may itself hold spaces or parentheses, so only the last ')'
  // ends it. From "42 (a) b) S 7 ..." this leaves " S 7 ...", giving state "S" and parent 7.
  size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(text.substr(name_end + 1));
  std::string state;
  long parent = -1;
  fields >> state >> parent;
  return static_cast<pid_t>(parent);
}

}  // namespace

// The process may change or end between the passes over /proc, so the thread count and the sum of
// thread_names can differ. A process that is already gone yields -1 for both counts and empty
// collections.
ProcessFigures ReadProcess(pid_t pid) {
  ProcessFigures figures;
  const std::string base = "/proc/" + std::to_string(pid);
  figures.threads = CountEntries(base + "/task");
  figures.fds = CountEntries(base + "/fd");
  if (DIR* tasks = opendir((base + "/task").c_str())) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(base + "/task/" + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      ++figures.thread_names[name];
    }
    closedir(tasks);
  }
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return figures;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long other = std::strtol(entry->d_name, &end, 10);
    // Skips entries that are not wholly a number, such as "self" or "meminfo".
    if (end == entry->d_name || *end != '\0') continue;
    if (ParentOf(static_cast<pid_t>(other)) == pid)
      figures.children.push_back(static_cast<pid_t>(other));
  }
  closedir(proc);
  return figures;
}

std::string ThreadNames(const ProcessFigures& figures) {
  std::string text;
  for (const auto& [name, count] : figures.thread_names)
    text += (text.empty() ? "" : ", ") + name + " " + std::to_string(count);
  return text;
}

// Signal 0 delivers nothing and only checks the target. EPERM means that the process exists but
// may not be signalled, and a zombie still counts as existing until it is reaped.
bool ProcessExists(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

std::string SessionState(testing::ChatHost& host) {
  std::string body;
  if (host.Status("/arx-chat/v1/session", &body) != 200) return "unanswered";
  rapidjson::Document session;
  session.Parse(body.c_str());
  if (!session.IsObject() || !session.HasMember("sessionState") ||
      !session["sessionState"].IsString())
    return "unanswered";
  return session["sessionState"].GetString();
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank, without interpolation: four values at 0.5 give ceil(2) = 2, so index 1, the
  // second smallest. Ten values at 0.99 give ceil(9.9) = 10, so index 9, the largest. Fraction 0
  // gives the smallest.
  size_t index = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::min(values.size() - 1, index == 0 ? 0 : index - 1)];
}

double Slope(const std::vector<double>& x, const std::vector<double>& y) {
  size_t n = std::min(x.size(), y.size());
  if (n < 2) return 0;
  double mean_x = 0, mean_y = 0;
  for (size_t i = 0; i < n; ++i) {
    mean_x += x[i];
    mean_y += y[i];
  }
  mean_x /= static_cast<double>(n);
  mean_y /= static_cast<double>(n);
  double covariance = 0, variance = 0;
  for (size_t i = 0; i < n; ++i) {
    covariance += (x[i] - mean_x) * (y[i] - mean_y);
    variance += (x[i] - mean_x) * (x[i] - mean_x);
  }
  // With x {0, 1, 2} and y {10, 12, 14} the sums are 4 and 2, so the slope is 2. When all x are
  // equal there is no slope to compute and 0 is returned.
  return variance > 0 ? covariance / variance : 0;
}

Flags::Flags(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t equals = arg.find('=');
    // "--rate=2" has its '=' at 6, so the name is the 4 characters from 2, "rate", and the value
    // is "2". Arguments of another form are ignored, and the last of a repeated flag wins.
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos)
      values_[arg.substr(2, equals - 2)] = arg.substr(equals + 1);
  }
}

double Flags::Number(const std::string& name, double fallback) const {
  auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  char* end = nullptr;
  double value = std::strtod(it->second.c_str(), &end);
  // strtod leaves end at the start when it reads no number, so an empty or wordy value also gives
  // the fallback. Trailing text is accepted: "5x" is 5.
  return end != it->second.c_str() ? value : fallback;
}

std::map<std::string, int> PublishedMessageBodies(const std::string& events,
                                                  const std::string& body_prefix) {
  std::map<std::string, int> bodies;
  std::istringstream lines(events);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("data: ", 0) != 0) continue;
    // Cheap filters first: the stream also holds every other change of the session.
    if (line.find(R"("name":"OnJsonApiEvent")") == std::string::npos ||
        line.find(R"("eventType":"Create")") == std::string::npos ||
        line.find("/messages/") == std::string::npos || line.find(body_prefix) == std::string::npos)
      continue;
    rapidjson::Document event;
    event.Parse(line.c_str() + 6);
    if (!event.IsObject() || !event.HasMember("data") || !event["data"].IsObject()) continue;
    const rapidjson::Value& data = event["data"];
    auto body = data.FindMember("body");
    if (body == data.MemberEnd() || !body->value.IsString()) continue;
    std::string text = body->value.GetString();
    // The filter above finds the prefix anywhere in the line, whereas here the body itself must
    // begin with it. That filter looks at raw JSON, so the prefix must hold no character that JSON
    // escapes.
    if (text.rfind(body_prefix, 0) == 0) ++bodies[text];
  }
  return bodies;
}

MessagePump::MessagePump(int port, int peer, std::string prefix, double period,
                         int read_timeout_seconds, int* next)
    : port_(port),
      peer_(peer),
      prefix_(std::move(prefix)),
      period_(period),
      read_timeout_seconds_(read_timeout_seconds),
      next_(next) {
  // Started last, once the members that Run() uses are set. From here the thread advances *next
  // without a lock, so the caller must keep it alive and leave it alone until the pump is
  // destroyed.
  thread_ = std::thread([this] { Run(); });
}

MessagePump::~MessagePump() {
  stop_ = true;
  // Run() looks at stop_ only between rounds, so this waits out the post under way and the sleep
  // after it.
  thread_.join();
}

void MessagePump::Run() {
  httplib::Client client("127.0.0.1", port_);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(read_timeout_seconds_, 0);
  const std::string path = "/arx-chat/v1/conversations/" + std::to_string(peer_) + "/messages";
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period_));
  auto next = Clock::now();
  while (!stop_) {
    auto r = client.Post(path, R"({"body":")" + prefix_ + std::to_string((*next_)++) + R"("})",
                         "application/json");
    if (r && r->status == 200) ++sent_;
    // With a period of 1 s, a post begun at 10 s and answered at 14 s gives max(11, 14) = 14: the
    // next goes out at once and the pace restarts from there, without a burst.
    next = std::max(next + period, Clock::now());
    std::this_thread::sleep_until(next);
  }
}

}  // namespace arx::soak
