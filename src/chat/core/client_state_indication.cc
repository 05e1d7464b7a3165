#include "chat/core/client_state_indication.h"

#include <utility>

namespace arx::chat {

ClientStateIndication::ClientStateIndication(SendText send) : send_(std::move(send)) {}

void ClientStateIndication::OnSessionOpen(bool offered) {
  std::lock_guard<std::mutex> guard(mutex_);
  open_ = true;
  offered_ = offered;
  // A fresh session starts active, a resumed one as it was left. So "inactive" is said
  // again, and "active" after "inactive", since the server may have either.
  if (active_) {
    told_ = told_ == Told::kInactive ? Told::kNothing : Told::kActive;
  } else {
    told_ = Told::kNothing;
  }
  UpdateLocked();
}

void ClientStateIndication::OnSessionClosed() {
  std::lock_guard<std::mutex> guard(mutex_);
  open_ = false;
}

void ClientStateIndication::SetSilenced(bool silenced) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (silenced == silenced_) return;
  silenced_ = silenced;
  active_ = !silenced;
  UpdateLocked();
}

void ClientStateIndication::PlayerLooks() {
  std::lock_guard<std::mutex> guard(mutex_);
  active_ = true;
  UpdateLocked();
}

bool ClientStateIndication::active() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return active_;
}

void ClientStateIndication::UpdateLocked() {
  if (!open_ || !offered_) return;
  Told wanted = active_ ? Told::kActive : Told::kInactive;
  if (told_ == wanted) return;
  if (send_(active_ ? kActive : kInactive)) told_ = wanted;
}

}  // namespace arx::chat
