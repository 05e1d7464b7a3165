// Told by the credentials holder when credentials become usable or go away.
#pragma once

namespace arx::chat {

class CredentialsObserver {
 public:
  virtual ~CredentialsObserver() = default;
  virtual void OnCredentialsReceived() = 0;
  // `shutdown`: the player's login session ended for good.
  virtual void OnCredentialsRevoked(bool shutdown) = 0;
};

}  // namespace arx::chat
