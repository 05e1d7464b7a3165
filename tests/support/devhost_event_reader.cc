/*
 * Collects the event stream into one growing text on a background thread, which appends under the
 * mutex and then wakes the waiters.
 */
#include "devhost_event_reader.h"

namespace arx::testing {

DevhostEventReader::DevhostEventReader(int port) : client_("127.0.0.1", port) {
  client_.set_read_timeout(3600, 0);
  thread_ = std::thread([this] {
    client_.Get("/devhost/events", [this](const char* data, size_t length) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(data, length);
      }
      received_.notify_all();
      return !stop_.load();
    });
  });
}

// stop() breaks a read still in progress; the join must come before the members the thread uses
// are destroyed.
DevhostEventReader::~DevhostEventReader() {
  stop_ = true;
  client_.stop();
  thread_.join();
}

std::string DevhostEventReader::text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

// The predicate runs with the mutex held, so it must not call text().
bool DevhostEventReader::WaitFor(const std::function<bool(const std::string&)>& done,
                                 std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return received_.wait_for(lock, limit, [&] { return done(text_); });
}

}  // namespace arx::testing
