/*
 * Copies each published line into a queue per listener, which the listener empties through Next. A
 * listener registers with AddListener first, passes its id to Next and ends with RemoveListener.
 * One mutex and one condition variable serve them all.
 */
#include "devhost/event_stream.h"

#include <iterator>

namespace arx::devhost {

uint64_t EventStream::AddListener() {
  std::lock_guard lock(mutex_);
  uint64_t id = next_id_++;
  queues_[id];
  return id;
}

void EventStream::RemoveListener(uint64_t id) {
  std::lock_guard lock(mutex_);
  queues_.erase(id);
}

void EventStream::Publish(const std::string& line) {
  {
    std::lock_guard lock(mutex_);
    ++published_;
    for (auto& [id, queue] : queues_) {
      // A full queue gives up its oldest line first, so it stays at kMaxQueued and a slow reader
      // never blocks the publisher.
      if (queue.size() >= kMaxQueued) queue.pop_front();
      queue.push_back(line);
    }
  }
  ready_.notify_all();
}

EventStream::Wait EventStream::Next(uint64_t id, std::chrono::milliseconds timeout,
                                    std::vector<std::string>* lines) {
  lines->clear();
  std::unique_lock lock(mutex_);
  auto has_line = [&] {
    auto it = queues_.find(id);
    return closed_ || (it != queues_.end() && !it->second.empty());
  };
  if (!ready_.wait_for(lock, timeout, has_line)) return Wait::kTimeout;
  // Closing wins over queued lines, which are then not delivered.
  if (closed_) return Wait::kClosed;
  auto& queue = queues_[id];
  lines->assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
  queue.clear();
  return Wait::kLine;
}

void EventStream::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool EventStream::has_listeners() const {
  std::lock_guard lock(mutex_);
  return !queues_.empty();
}

uint64_t EventStream::published() const {
  std::lock_guard lock(mutex_);
  return published_;
}

}  // namespace arx::devhost
