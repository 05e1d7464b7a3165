// One arx-devhost process started by a test: a free loopback port, its own folder for the
// seed, port file and log, stopped with a signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace arx::testing {

class DevhostEventReader;

std::string ReadFile(const std::string& path);

// Polls `condition` every 20 ms until it holds or `limit` has passed.
template <typename F>
bool Eventually(F condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    if (condition()) return true;
  }
  return condition();
}

class DevhostProcess {
 public:
  // Seeds from `seed_path`, or from `seed_text` written to the process folder when the path
  // is empty.
  DevhostProcess(const std::string& program, const std::string& plugin,
                 const std::string& seed_text, const std::string& seed_path);
  // Stops a process that still runs (SIGTERM, then SIGKILL) and removes its folder.
  ~DevhostProcess();
  DevhostProcess(const DevhostProcess&) = delete;
  DevhostProcess& operator=(const DevhostProcess&) = delete;

  // The port it listens on; 0 when it wrote none within 20 seconds.
  int WaitForPort();
  // Sends the signal and waits for the exit; the exit status, or -1 when it did not end
  // normally within 30 seconds.
  int Stop(int signal_number);
  std::string log() const { return ReadFile(log_); }
  // A secret handed to the plugin (password, token): when the process ends, neither its log nor
  // its event stream (read from the first secret on, for the life of the process) may hold it
  // in any of the forms it travels in (as given, behind the "AIR_" prefix, or inside a Base64
  // PLAIN answer); a test that finds it there fails.
  void WatchSecret(const std::string& secret);
  // The process id while it runs; -1 once it has ended.
  pid_t pid() const { return pid_; }

 private:
  void CheckSecrets();
  // Starts reading the event stream once there are secrets and a port.
  void WatchEvents();

  std::vector<std::string> secrets_;
  int port_ = 0;
  std::unique_ptr<DevhostEventReader> events_;
  std::string dir_;
  std::string log_;
  std::string port_file_;
  pid_t pid_ = -1;
};

}  // namespace arx::testing
