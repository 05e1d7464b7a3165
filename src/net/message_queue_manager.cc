#include "net/message_queue_manager.h"

#include <algorithm>

#include "net/message_queue.h"

namespace arx::net {
namespace {

std::mutex g_instance_mutex;
MessageQueueManager* g_instance = nullptr;
// Set once the end of the program or of the library has come; the last queue to go then frees
// the manager.
bool g_reaped = false;

}  // namespace

// Handlers and queues may die during static destruction, so the manager is not a static object;
// it is freed when the program ends or the library that holds it unloads, and only while no
// queue is left that could still call in. Without that a plugin unloaded by its host would
// leave it behind, unreachable.
struct MessageQueueManager::Reaper {
  ~Reaper() {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    g_reaped = true;
    if (g_instance != nullptr && g_instance->queues_.empty()) {
      delete g_instance;
      g_instance = nullptr;
    }
  }
};

namespace {

MessageQueueManager::Reaper g_reaper;

}  // namespace

MessageQueueManager& MessageQueueManager::Instance() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  if (g_instance == nullptr) g_instance = new MessageQueueManager;
  return *g_instance;
}

void MessageQueueManager::Add(MessageQueue* queue) {
  MessageQueueManager& m = Instance();
  std::lock_guard<std::mutex> lock(m.mutex_);
  m.queues_.push_back(queue);
}

void MessageQueueManager::Remove(MessageQueue* queue) {
  MessageQueueManager& m = Instance();
  bool last;
  {
    std::lock_guard<std::mutex> lock(m.mutex_);
    m.queues_.erase(std::remove(m.queues_.begin(), m.queues_.end(), queue), m.queues_.end());
    last = m.queues_.empty();
  }
  if (!last) return;
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  if (g_reaped && g_instance == &m) {
    delete g_instance;
    g_instance = nullptr;
  }
}

void MessageQueueManager::Clear(MessageHandler* handler) {
  {
    // Without a manager no queue was ever made, so no message can name the handler.
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    if (g_instance == nullptr) return;
  }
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
