// Reads the development host's event stream (/devhost/events) on a thread of its own and keeps
// everything it received, for tests and benchmarks to wait on.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace arx::testing {

class DevhostEventReader {
 public:
  explicit DevhostEventReader(int port);
  ~DevhostEventReader();
  DevhostEventReader(const DevhostEventReader&) = delete;
  DevhostEventReader& operator=(const DevhostEventReader&) = delete;

  std::string text();
  // Waits until `done` holds for the text received so far; false after `limit`.
  bool WaitFor(const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds limit);

 private:
  httplib::Client client_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable received_;
  std::string text_;
  std::thread thread_;
};

}  // namespace arx::testing
