// A TCP relay on loopback between clients and a service, for tests and benchmarks that need a
// network that fails the way real ones do: it forwards bytes both ways until told to stall
// (read on but forward nothing, so the kernel keeps acknowledging and neither end sees an
// error), to reset every connection, to refuse new ones, or to cut a connection after a
// number of bytes. It counts what passes, so a benchmark can weigh the bytes of a protocol.
//
// Threads: the relay forwards on a thread of its own. Every public member may be called from
// any thread; a control has taken effect on every connection when it returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace arx::testing {

class FaultRelay {
 public:
  enum class Direction { kToService, kToClient };

  struct Stats {
    uint64_t accepted = 0;          // connections taken from clients
    uint64_t open = 0;              // connections open now
    uint64_t bytes_to_service = 0;  // forwarded from clients to the service
    uint64_t bytes_to_client = 0;   // forwarded from the service to clients
    uint64_t bytes_held = 0;        // read while stalled, not forwarded yet
    uint64_t resets = 0;            // connections ended with a reset, by a control or a peer
  };

  // Listens on 127.0.0.1 at a free port and forwards each connection to `service_port` on
  // 127.0.0.1. Null, with `error` set, when the relay cannot listen.
  static std::unique_ptr<FaultRelay> Start(int service_port, std::string* error);
  // Resets what is still open and stops the thread.
  ~FaultRelay();
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  // Where clients connect.
  int port() const { return port_; }

  // The open connections keep reading both ends and forward nothing; what they read is held
  // (up to 64 MiB a direction, past which they stop reading). Later connections forward.
  void Stall();
  // Forwards again, the held bytes first, as a path that heals delivers what TCP resent.
  void Resume();
  // Ends every open connection with a reset towards both ends.
  void Reset();
  // While set, connection attempts are refused (nothing listens on the port).
  // False when listening again on the same port failed.
  bool RefuseNew(bool refuse);
  // Once `bytes` more bytes have been forwarded in `direction` (over all connections), the
  // connection that carried the last of them is reset; bytes past the mark are not forwarded.
  void CutAfter(Direction direction, uint64_t bytes);

  Stats stats();
  // Waits until `done` holds for the counts; false when `timeout` passed first.
  bool WaitFor(const std::function<bool(const Stats&)>& done, std::chrono::milliseconds timeout);

 private:
  struct Connection;
  class Loop;

  FaultRelay() = default;
  // Runs `control` on the relay's thread and waits until it has run.
  void Run(std::function<void(Loop&)> control);

  int port_ = 0;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace arx::testing
