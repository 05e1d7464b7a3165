// Process-wide list of live message queues.
#pragma once

#include <mutex>
#include <vector>

namespace arx::net {

class MessageHandler;
class MessageQueue;

class MessageQueueManager {
 public:
  static void Add(MessageQueue* queue);
  static void Remove(MessageQueue* queue);
  // Removes every message of the handler from every live queue.
  static void Clear(MessageHandler* handler);

 public:
  struct Reaper;

 private:
  static MessageQueueManager& Instance();

  std::mutex mutex_;
  std::vector<MessageQueue*> queues_;
};

}  // namespace arx::net
