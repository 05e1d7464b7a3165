// A player of the development chat service through the chat plugin: one development host,
// seeded to reach the service, logged in as one test account and observed over HTTP and its
// event stream. Tests that show two players to each other start one of these per player.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dev_service.h"
#include "devhost_event_reader.h"
#include "devhost_process.h"

namespace arx::testing {

class ChatHost {
 public:
  // `account` is the test account's id (1001 upwards); `resources` are more members of the
  // seed's "resources" object, each followed by a comma.
  ChatHost(const xmpp::testing::DevService& service, int account, std::string resources = "");
  ~ChatHost();
  ChatHost(const ChatHost&) = delete;
  ChatHost& operator=(const ChatHost&) = delete;

  // Where the plugin reaches the service, from the next Start: a relay's port in front of the
  // service's; 0 (the default) is the service itself.
  void set_chat_port(int port) { chat_port_ = port; }

  // Starts the host; false (with the log in `error`) when it does not listen.
  bool Start(std::string* error);
  // Ends the host the way the user closes the client; the core's state is read first, so a
  // later Start comes back on the same player preferences.
  void Stop();
  // Hands the plugin the account's credentials and a succeeded login, as the core does.
  void LogIn();
  // Waits until the session reads "loaded".
  bool WaitLoaded(std::chrono::seconds limit = std::chrono::seconds(30));

  // Each answers "<status> <body>", or "no answer".
  std::string Get(const std::string& path);
  std::string Put(const std::string& path, const std::string& json);
  std::string Post(const std::string& path, const std::string& json);
  std::string Delete(const std::string& path);
  // The status of a GET, or 0 without an answer; the body in `body` when given.
  int Status(const std::string& path, std::string* body = nullptr);

  // The event stream so far, one "data: {...}" frame per event.
  std::string Events();
  // Waits until the stream holds `text` after what it held at the last Mark().
  bool WaitForEvent(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until one event line after the last Mark() matches `pattern` (ECMAScript).
  bool WaitForEventMatching(const std::string& pattern,
                            std::chrono::milliseconds limit = std::chrono::seconds(20));
  void Mark();
  std::string EventsSinceMark();
  // Waits until the stream holds an event that the plugin publishes only after everything it
  // published before this call: checks of what did not come are made after it. False when the
  // marker did not come.
  bool Fence(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until `done` holds for the whole stream, of which the part from `from` on came after
  // the last Mark(). `done` runs under the reader's lock on every arrival: a caller that waits
  // for thousands of events keeps its own place in the text instead of searching it anew.
  bool WaitForEvents(const std::function<bool(const std::string& all, size_t from)>& done,
                     std::chrono::milliseconds limit);
  // A counter of the host's /devhost/status ("ux-flash", "sanitize", ...).
  uint64_t Counter(const std::string& name);

  std::string log() const;
  // How many times the log holds `text`.
  size_t LogCount(const std::string& text) const;
  // How many times the plugin has given its link to the service up: suspended it for a resume,
  // or closed it.
  size_t LinksGivenUp() const {
    return LogCount("chat session suspended") + LogCount("chat session disconnected");
  }
  int account() const { return account_; }
  const xmpp::testing::DevService& service() const { return service_; }
  // The host's HTTP port, for callers with clients of their own; 0 while it is not started.
  int port() const { return port_; }
  // The host's process id; -1 while it is not started.
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // The account's display name at the service, which friend requests use.
  const std::string& display_name() const { return display_name_; }

 private:
  std::string Seed() const;

  const xmpp::testing::DevService& service_;
  int account_;
  std::string resources_;
  std::string display_name_;
  // The player preferences record kept over a restart.
  std::string preferences_record_;
  std::unique_ptr<DevhostProcess> process_;
  std::unique_ptr<httplib::Client> client_;
  std::unique_ptr<DevhostEventReader> events_;
  size_t mark_ = 0;
  int fences_ = 0;
  int port_ = 0;
  int chat_port_ = 0;
  std::string last_log_;
};

// A started host of `account`, logged in and loaded, reaching the service at `chat_port` when
// it is not 0 (a relay's); null with the reason in `error`.
std::unique_ptr<ChatHost> OnlineChatHost(const xmpp::testing::DevService& service, int account,
                                         std::string* error, int chat_port = 0);
// Makes the two players friends, unless they are already, and waits until each plugin lists
// the other: through the API (a request from `a`, accepted by `b`) on our service; on a
// standard server, which has no friend requests of ours, by subscribing the two accounts to
// each other. False with the reason in `error`.
bool Befriend(ChatHost& a, ChatHost& b, std::string* error);
// Subscribes accounts `a` and `b` (ids, 1001 upwards) to each other's presence on a standard
// server, by the subscription handshake of a bare client of each. False with the reason in
// `error`.
bool SubscribeAccountsBothWays(const xmpp::testing::DevService& service, int a, int b,
                               std::string* error);

}  // namespace arx::testing
