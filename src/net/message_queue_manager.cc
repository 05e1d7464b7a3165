#include "net/message_queue_manager.h"

#include <algorithm>

#include "net/message_queue.h"

namespace arx::net {

MessageQueueManager& MessageQueueManager::Instance() {
  // Never destroyed: handlers and queues may die during static destruction.
  static MessageQueueManager* instance = new MessageQueueManager;
  return *instance;
}

void MessageQueueManager::Add(MessageQueue* queue) {
  MessageQueueManager& m = Instance();
  std::lock_guard<std::mutex> lock(m.mutex_);
  m.queues_.push_back(queue);
}

void MessageQueueManager::Remove(MessageQueue* queue) {
  MessageQueueManager& m = Instance();
  std::lock_guard<std::mutex> lock(m.mutex_);
  m.queues_.erase(std::remove(m.queues_.begin(), m.queues_.end(), queue), m.queues_.end());
}

void MessageQueueManager::Clear(MessageHandler* handler) {
  MessageQueueManager& m = Instance();
  MessageList removed;
  {
    // Held across the calls so that no queue can be destroyed while it is being cleared.
    std::lock_guard<std::mutex> lock(m.mutex_);
    for (MessageQueue* queue : m.queues_) queue->Clear(handler, kMessageIdAny, &removed);
  }
  // The data is deleted outside every lock: its destructors may destroy handlers or queues.
}

}  // namespace arx::net
