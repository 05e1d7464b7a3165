// Fan-out of event lines to the listeners of the event stream endpoint. Each listener has
// a bounded queue; a listener that does not read loses its oldest lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace arx::devhost {

class EventStream {
 public:
  static constexpr size_t kMaxQueued = 10000;

  uint64_t AddListener();
  void RemoveListener(uint64_t id);
  void Publish(const std::string& line);
  // Whether anyone listens now: a line nobody would read need not be written.
  bool has_listeners() const;

  enum class Wait { kLine, kTimeout, kClosed };
  // Waits up to timeout for the listener's next line, then moves every line queued for the
  // listener, oldest first, into `lines` (emptied first): a writer sends a run of events
  // that came together in one write.
  Wait Next(uint64_t id, std::chrono::milliseconds timeout, std::vector<std::string>* lines);

  // Wakes every listener; Next answers kClosed from now on.
  void Close();
  // Lines published while someone listened.
  uint64_t published() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::map<uint64_t, std::deque<std::string>> queues_;
  uint64_t next_id_ = 1;
  uint64_t published_ = 0;
  bool closed_ = false;
};

}  // namespace arx::devhost
