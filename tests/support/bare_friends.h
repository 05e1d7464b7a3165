// A player's friends as bare clients of ours, for benchmarks that need many peers online at
// once: each logged in under the desktop client's resource (whose presences the service
// passes on to the player) and sending what the benchmark scripts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dev_service.h"
#include "xmpp_connection.h"

namespace arx::testing {

// A friend's presence as the desktop client sends it: availability and a status payload
// whose status message is "round <change>".
std::string FriendPresence(int change);

class BareFriends {
 public:
  // The friends are the test accounts `first_account` (1001 upwards) and the `count` after it.
  BareFriends(const xmpp::testing::DevService& service, int first_account, int count);

  // Logs every friend in and makes it available with FriendPresence(0); false with the
  // reason when one did not log in.
  bool Connect(std::string* error);
  // Sends the stanzas in one go on the friend's connection thread; returns once they went.
  void Send(int index, const std::vector<std::string>& stanzas);
  void Disconnect() { connections_.clear(); }
  int count() const { return count_; }

 private:
  const xmpp::testing::DevService& service_;
  int first_account_;
  int count_;
  std::vector<std::unique_ptr<xmpp::testing::XmppConnection>> connections_;
};

}  // namespace arx::testing
