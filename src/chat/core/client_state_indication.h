// Client state indication (XEP-0352): tells the server whether the player looks at chat, so
// that while the player does not (a game in which chat is silenced) it may hold back what is
// not urgent, such as friends' presence changes, instead of waking the plugin for each.
//
// The player counts as looking unless chat is silenced; a request of the player's (opening a
// conversation, reading presences) makes the player look at once, until chat is silenced
// anew. The state goes out only on a session whose server offers the feature, only when it
// differs from what that server was last told, and again after a reconnect or resume when
// the new session may not know it (a fresh session starts active).
//
// Threads: every operation may come from any thread; one mutex guards the state, and the text
// is handed to the sender under it, so that changes go out in the order they were made. The
// sender must not call back into this object.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace arx::chat {

class ClientStateIndication {
 public:
  // Hands an element that is not a stanza to the open stream; false when it did not go out.
  using SendText = std::function<bool(const std::string& text)>;

  static constexpr char kFeature[] = "urn:xmpp:csi:0";
  static constexpr char kActive[] = "<active xmlns='urn:xmpp:csi:0'/>";
  static constexpr char kInactive[] = "<inactive xmlns='urn:xmpp:csi:0'/>";

  explicit ClientStateIndication(SendText send);
  ClientStateIndication(const ClientStateIndication&) = delete;
  ClientStateIndication& operator=(const ClientStateIndication&) = delete;

  // A session opened, fresh or resumed; `offered`: its stream features list kFeature.
  void OnSessionOpen(bool offered);
  void OnSessionClosed();
  // The game flow silences chat, or stops silencing it.
  void SetSilenced(bool silenced);
  // The player looks at chat now.
  void PlayerLooks();

  // The state the player is in: what the server is told when it can be.
  bool active() const;

 private:
  enum class Told { kNothing, kActive, kInactive };
  void UpdateLocked();

  mutable std::mutex mutex_;
  SendText send_;
  bool open_ = false;
  bool offered_ = false;
  bool silenced_ = false;
  bool active_ = true;
  // What the server of the current session, or of the session it may resume, was told.
  Told told_ = Told::kNothing;
};

}  // namespace arx::chat
