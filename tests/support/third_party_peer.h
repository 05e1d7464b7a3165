// A player on a standard XMPP client that nobody here wrote: Debian's python3-slixmpp, run as
// a child process (third_party_peer.py) logged in as one test account of a development chat
// service, and driven by commands over a pipe. Tests use it where the plugin meets a standard
// peer: what such a client sends must look right at the plugin, and what the plugin sends
// must look right in such a client.
//
// Thread contract: one test thread calls every method; a reader thread of the peer's own
// records what the client reports, under a lock that the waits take.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dev_service.h"

namespace arx::testing {

class ThirdPartyPeer {
 public:
  // One line the client wrote: "session", "message", "presence", "iq" (a request to it),
  // "done" (the answer to a command), "failed", "disconnected".
  struct Event {
    std::string kind;
    // The record's members of scalar value, as text ("ok" is "true" or "false").
    std::map<std::string, std::string> fields;
    // The whole record, for members of other shapes (a roster's items).
    std::string json;

    // The member's text, empty when it has none.
    const std::string& operator[](const std::string& name) const;
    bool ok() const { return kind == "done" && (*this)["ok"] == "true"; }
  };
  using Args = std::map<std::string, std::string>;

  // `account` is the test account's id (1001 upwards); `resource` the client's own.
  ThirdPartyPeer(const xmpp::testing::DevService& service, int account,
                 std::string resource = "slix");
  // Ends the stream and the process (killed when it does not end within a few seconds).
  ~ThirdPartyPeer();
  ThirdPartyPeer(const ThirdPartyPeer&) = delete;
  ThirdPartyPeer& operator=(const ThirdPartyPeer&) = delete;

  // Starts the client and waits until it has logged in, read its roster and sent its
  // presence; false with the reason (and the client's error output) in `error`.
  bool Start(std::string* error, std::chrono::seconds limit = std::chrono::seconds(30));

  // Runs one command of third_party_peer.py ("message", "presence", "iq", "join", ...) with
  // its text arguments and waits for its answer; an Event of kind "done" whose ok() is false
  // when the command failed, or of kind "" when no answer came within `limit`.
  Event Call(const std::string& op, const Args& args = {},
             std::chrono::seconds limit = std::chrono::seconds(30));
  // A message of `type` ("" sends none) to `to`.
  Event SendMessage(const std::string& to, const std::string& body,
                    const std::string& type = "chat");
  // A stanza as written, `xml` in the jabber:client namespace.
  Event SendRaw(const std::string& xml) { return Call("raw", {{"xml", xml}}); }
  // An IQ request; the answer's "type" and "xml" are in the Event.
  Event SendIq(const std::string& xml) { return Call("iq", {{"xml", xml}}); }

  // Waits until an event that came after the last Mark() matches; the first match in
  // `found` when given. False when none came within `limit`.
  bool WaitFor(const std::function<bool(const Event&)>& match,
               std::chrono::milliseconds limit = std::chrono::seconds(20), Event* found = nullptr);
  // Waits for a message whose body is `body`, from an address that starts with `from`.
  bool WaitForMessage(const std::string& from, const std::string& body, Event* found = nullptr,
                      std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The latest presence from an address that starts with `from`, among the events so far;
  // kind "" when there is none.
  Event LastPresenceFrom(const std::string& from) const;
  void Mark();
  std::vector<Event> EventsSinceMark() const;

  // The account's bare address, and the client's full one.
  std::string address() const;
  std::string full_address() const { return address() + "/" + resource_; }
  int account() const { return account_; }
  // What the client wrote on its error output (slixmpp's log; ARX_PEER_VERBOSE=1 makes it
  // a debug log of every stanza).
  std::string log() const;

 private:
  void ReadEvents(int fd);
  bool Write(const std::string& line);

  const xmpp::testing::DevService& service_;
  int account_;
  std::string resource_;
  std::string dir_;
  pid_t pid_ = -1;
  int to_peer_ = -1;
  std::thread reader_;
  int seq_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Event> events_;
  size_t mark_ = 0;
  bool closed_ = false;
};

class ChatHost;

// Makes the plugin's player `a` and the peer's account friends and waits until the plugin
// lists the peer: on our service through the plugin's friend request, which the peer accepts
// with the service's own request (a friend request by display name); on a standard server by
// subscribing the two accounts to each other. False with the reason in `error`.
bool BefriendPeer(ChatHost& a, ThirdPartyPeer& b, std::string* error);

}  // namespace arx::testing
