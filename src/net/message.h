// One message of a message queue.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "net/message_data.h"

namespace arx::net {

class MessageHandler;

// `Clear` with this id removes messages of every id.
inline constexpr uint32_t kMessageIdAny = 0xFFFFFFFFu;
// A message with this id only carries data to be deleted on the queue's thread.
inline constexpr uint32_t kMessageIdDispose = 0xFFFFFFFEu;

// How long after posting a time-sensitive message should have been handled.
inline constexpr int kTimeSensitiveMs = 150;

struct Message {
  MessageHandler* handler = nullptr;  // not owned
  uint32_t id = 0;
  std::unique_ptr<MessageData> data;
  // Non-zero only for time-sensitive messages: the time by which they should be handled.
  uint64_t time_stamp = 0;
};

using MessageList = std::list<Message>;

}  // namespace arx::net
