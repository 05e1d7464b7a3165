// Receiver of queued messages.
#pragma once

#include "net/message.h"

namespace arx::net {

class MessageHandler {
 public:
  MessageHandler() = default;
  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;
  // Removes every message still addressed to this handler from every queue, so a handler
  // never receives a message after its destruction.
  virtual ~MessageHandler();

  virtual void OnMessage(Message* message) = 0;
};

}  // namespace arx::net
