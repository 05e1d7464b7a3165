/*
 * Runs a chat client script as a child process and drives it over two pipes: commands go to its
 * standard input and events come back from its standard output, one JSON object a line. Start
 * forks the child and a reader thread, which appends each parsed event to `events_` and signals
 * `arrived_`. Call, WaitFor and the lookups search that list under `mutex_`, so nothing but the
 * reader touches the event pipe. `closed_` marks the end of the child's output and releases those
 * who wait for an answer or a login. BefriendPeer uses such a peer to make it a friend of a
 * plugin's player.
 */
#include "third_party_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "chat_host.h"
#include "devhost_process.h"

namespace arx::testing {

namespace {

// The lookup below returns a reference, so a missing field needs an object that outlives the call.
const std::string kEmpty;

// Debian's interpreter, which has python3-slixmpp; ARX_PYTHON names another.
std::string Interpreter() {
  const char* given = std::getenv("ARX_PYTHON");
  return given && *given ? given : "/usr/bin/python3";
}

// Flattens the top-level members to text. Nulls, arrays and objects get no field and remain
// readable only in `json`. A line that is no JSON object is kept as an "unreadable" event, so it
// still shows up in the list.
ThirdPartyPeer::Event ParseEvent(const std::string& line) {
  ThirdPartyPeer::Event event;
  event.json = line;
  rapidjson::Document document;
  if (document.Parse(line.c_str()).HasParseError() || !document.IsObject()) {
    event.kind = "unreadable";
    return event;
  }
  for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member) {
    std::string name = member->name.GetString();
    const rapidjson::Value& value = member->value;
    if (value.IsString()) {
      event.fields[name] = std::string(value.GetString(), value.GetStringLength());
    } else if (value.IsBool()) {
      // Integers are tried before other numbers: 7 must become "7", not "7.000000", or Call would
      // not recognise its sequence number.
      event.fields[name] = value.GetBool() ? "true" : "false";
    } else if (value.IsInt64()) {
      event.fields[name] = std::to_string(value.GetInt64());
    } else if (value.IsNumber()) {
      event.fields[name] = std::to_string(value.GetDouble());
    }
  }
  event.kind = event["event"];
  return event;
}

}  // namespace

const std::string& ThirdPartyPeer::Event::operator[](const std::string& name) const {
  auto found = fields.find(name);
  return found == fields.end() ? kEmpty : found->second;
}

ThirdPartyPeer::ThirdPartyPeer(const xmpp::testing::DevService& service, int account,
                               std::string resource)
    : service_(service), account_(account), resource_(std::move(resource)) {
  // The process id separates test processes running at once, the counter the peers within one
  // process.
  static std::atomic<int> counter{0};
  dir_ = ::testing::TempDir() + "third_party_peer_" + std::to_string(getpid()) + "_" +
         std::to_string(counter++);
  mkdir(dir_.c_str(), 0700);
}

// Ends the child in steps: a quit with up to 5 seconds to finish its output, then end of input,
// then about 5 seconds of polling (100 rounds of at most 50 ms), then SIGKILL. Each path reaps the
// child, so no zombie is left.
ThirdPartyPeer::~ThirdPartyPeer() {
  if (pid_ > 0) {
    // A quit ends the stream as a client does; closing the pipe ends a peer that is stuck.
    if (Write(R"({"seq":0,"op":"quit"})")) {
      std::unique_lock<std::mutex> lock(mutex_);
      arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_; });
    }
    close(to_peer_);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_for(lock, std::chrono::milliseconds(50));
      }
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  // The reader stops at the end of the child's output, which is why the child is ended first. It
  // uses the mutex and the event list, so it must be gone before the members are.
  if (reader_.joinable()) reader_.join();
  std::remove((dir_ + "/peer.log").c_str());
  rmdir(dir_.c_str());
}

std::string ThirdPartyPeer::address() const {
  return "sum" + std::to_string(account_) + "@" + service_.domain;
}

std::string ThirdPartyPeer::log() const { return ReadFile(dir_ + "/peer.log"); }

bool ThirdPartyPeer::Start(std::string* error, std::chrono::seconds limit) {
  // Accounts count from 1001, so 1003 is index 2. A number below 1001 wraps to a huge index and is
  // refused by the same check.
  size_t index = static_cast<size_t>(account_ - 1001);
  if (index >= service_.accounts.size()) {
    *error = "no test account " + std::to_string(account_);
    return false;
  }
  int commands[2], events[2];
  // Close-on-exec keeps the child from holding the write end of its own command pipe, which would
  // hide the end of input from it. The copies dup2 makes on 0 and 1 do not carry the flag and
  // survive execv.
  if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(events, O_CLOEXEC) != 0) {
    *error = "no pipes for the peer";
    return false;
  }
  std::string log_path = dir_ + "/peer.log";
  std::vector<std::string> args = {
      Interpreter(), ARX_THIRD_PARTY_PEER_SCRIPT,       "--jid",  full_address(),
      "--password",  service_.LoginPassword(index),     "--host", service_.host,
      "--port",      std::to_string(service_.tls_port), "--ca",   service_.ca_file};
  const char* verbose = std::getenv("ARX_PEER_VERBOSE");
  if (verbose && std::string(verbose) == "1") args.push_back("--verbose");
  pid_ = fork();
  if (pid_ == 0) {
    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(commands[0], 0);
    dup2(events[1], 1);
    if (log_fd >= 0) dup2(log_fd, 2);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stream buffers copied from the test process. A failed
    // execv shows up in the parent as a closed event pipe.
    _exit(127);
  }
  // The parent must drop the child's ends: with its own copy of the events write end open, the
  // reader would never see the end of the output.
  close(commands[0]);
  close(events[1]);
  to_peer_ = commands[1];
  if (pid_ < 0) {
    close(events[0]);
    *error = "the peer could not be started";
    return false;
  }
  // The reader owns this descriptor from here on and closes it itself.
  reader_ = std::thread([this, fd = events[0]] { ReadEvents(fd); });
  std::unique_lock<std::mutex> lock(mutex_);
  // A failed login or an ended child settles the wait too, so Start need not sit out the limit.
  // That is why a "session" event is looked for again afterwards.
  auto settled = [&] {
    for (const Event& event : events_) {
      if (event.kind == "session" || event.kind == "failed") return true;
    }
    return closed_;
  };
  bool logged_in = arrived_.wait_for(lock, limit, settled) && !events_.empty() &&
                   std::any_of(events_.begin(), events_.end(),
                               [](const Event& event) { return event.kind == "session"; });
  lock.unlock();
  if (!logged_in) *error = "the third-party peer " + full_address() + " did not log in: " + log();
  return logged_in;
}

void ThirdPartyPeer::ReadEvents(int fd) {
  std::string pending;
  char buffer[8192];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    size_t end;
    // One read may bring several lines or part of one. Whole lines become events; the rest stays
    // in `pending` for the next read, and an unfinished line at the end of the output is dropped.
    while ((end = pending.find('\n')) != std::string::npos) {
      Event event = ParseEvent(pending.substr(0, end));
      pending.erase(0, end + 1);
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(event));
      arrived_.notify_all();
    }
  }
  close(fd);
  // Set under the lock, so a waiter cannot miss it between testing its condition and going to
  // sleep.
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  arrived_.notify_all();
}

// A pipe may take only part of a long line, so the loop goes on from what was written.
bool ThirdPartyPeer::Write(const std::string& line) {
  std::string text = line + "\n";
  size_t written = 0;
  while (written < text.size()) {
    ssize_t put = write(to_peer_, text.data() + written, text.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    written += static_cast<size_t>(put);
  }
  return true;
}

// Sends one command and waits for the "done" event with the same sequence number, passing over
// other events and late answers to earlier calls. An Event with no kind or fields comes back when
// the write fails, the limit passes or the output ends first.
ThirdPartyPeer::Event ThirdPartyPeer::Call(const std::string& op, const Args& args,
                                           std::chrono::seconds limit) {
  int seq = ++seq_;
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("seq");
  writer.Int(seq);
  writer.Key("op");
  writer.String(op.c_str(), static_cast<rapidjson::SizeType>(op.size()));
  for (const auto& [name, value] : args) {
    writer.Key(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
    writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
  }
  writer.EndObject();
  if (!Write(buffer.GetString())) return {};
  std::string seq_text = std::to_string(seq);
  std::unique_lock<std::mutex> lock(mutex_);
  const Event* answer = nullptr;
  arrived_.wait_for(lock, limit, [&] {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->kind == "done" && (*it)["seq"] == seq_text) {
        answer = &*it;
        return true;
      }
    }
    // Tested after the search, so an answer that arrived just before the output ended still
    // counts.
    return closed_;
  });
  // The answer is copied while the lock is still held, as the reader may append to the list once
  // it is released.
  return answer ? *answer : Event{};
}

ThirdPartyPeer::Event ThirdPartyPeer::SendMessage(const std::string& to, const std::string& body,
                                                  const std::string& type) {
  return Call("message", {{"to", to}, {"body", body}, {"type", type}});
}

// Looks at events from the mark on, including those that arrived before the call. It does not move
// the mark, so repeating a call finds the same event again. `match` runs with `mutex_` held and
// must not call members that lock it, such as LastPresenceFrom.
bool ThirdPartyPeer::WaitFor(const std::function<bool(const Event&)>& match,
                             std::chrono::milliseconds limit, Event* found) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Kept across wake-ups, so each event is offered to `match` once.
  size_t next = mark_;
  return arrived_.wait_for(lock, limit, [&] {
    for (; next < events_.size(); ++next) {
      if (match(events_[next])) {
        if (found) *found = events_[next];
        return true;
      }
    }
    return false;
  });
}

bool ThirdPartyPeer::WaitForMessage(const std::string& from, const std::string& body, Event* found,
                                    std::chrono::milliseconds limit) {
  return WaitFor(
      [&](const Event& event) {
        return event.kind == "message" && event["from"].rfind(from, 0) == 0 &&
               event["body"] == body;
      },
      limit, found);
}

// Searches the whole history from the newest event back, whatever the mark; the result has an
// empty kind when there is none.
ThirdPartyPeer::Event ThirdPartyPeer::LastPresenceFrom(const std::string& from) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    if (it->kind == "presence" && (*it)["from"].rfind(from, 0) == 0) return *it;
  }
  return {};
}

void ThirdPartyPeer::Mark() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The mark is an index into the list, which holds because events are only appended.
  mark_ = events_.size();
}

std::vector<ThirdPartyPeer::Event> ThirdPartyPeer::EventsSinceMark() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {events_.begin() + static_cast<std::ptrdiff_t>(mark_), events_.end()};
}

// Returns at once when the plugin already lists the peer. Otherwise it subscribes the accounts
// directly if the service runs without its modules, or else has the plugin ask and the peer
// answer. Either way it succeeds only once the plugin itself lists the friend.
bool BefriendPeer(ChatHost& a, ThirdPartyPeer& b, std::string* error) {
  std::string b_id = std::to_string(b.account());
  auto listed = [&] {
    // Polled, since the plugin may learn of the new friend some time after the service does.
    return Eventually([&] { return a.Get("/arx-chat/v1/friends/" + b_id).rfind("200", 0) == 0; });
  };
  if (a.Get("/arx-chat/v1/friends/" + b_id).rfind("200", 0) == 0) return true;
  if (!a.service().RunsServiceModules()) {
    if (!SubscribeAccountsBothWays(a.service(), a.account(), b.account(), error)) return false;
    if (listed()) return true;
    *error = "the accounts are subscribed both ways but the plugin does not list the peer";
    return false;
  }
  std::string b_name = a.service().DisplayName(b.account());
  std::string asked = a.Post("/arx-chat/v1/friend-requests", R"({"name":")" + b_name + R"("})");
  if (asked.rfind("200", 0) != 0) {
    *error = "the plugin's friend request failed: " + asked;
    return false;
  }
  // The service's own form of an answer: a request back by display name makes them friends.
  ThirdPartyPeer::Event answer = b.SendIq(
      "<iq xmlns='jabber:client' type='set'><query xmlns='jabber:iq:orvolabs:roster'>"
      "<item name='" +
      a.display_name() + "' subscription='pending_out'/></query></iq>");
  // An answer without a type fails here too, because the lookup then gives an empty text.
  if (answer["type"] != "result") {
    *error = "the peer's answer to the friend request failed: " + answer.json;
    return false;
  }
  if (listed()) return true;
  *error = "the peer accepted the friend request but the plugin does not list it";
  return false;
}

}  // namespace arx::testing
