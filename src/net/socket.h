// The blocking-or-not socket interface shared by real sockets and adapters.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "net/socket_address.h"

namespace arx::net {

// Error numbers reported by GetError. The would-block family keeps the numbers callers test
// for; other errors are the operating system's errno values.
inline constexpr int kErrorWouldBlock = 10035;
inline constexpr int kErrorInProgress = 10036;
inline constexpr int kErrorAlready = 10037;

// Would-block in any of its spellings: 11 (EAGAIN), 10035 or 10036.
inline bool IsBlockingError(int error) {
  return error == 11 || error == kErrorWouldBlock || error == kErrorInProgress;
}

// Maps an errno value to the number GetError reports.
int TranslateErrno(int error);

class Socket {
 public:
  enum ConnState { CS_CLOSED = 0, CS_CONNECTING = 1, CS_CONNECTED = 2 };
  enum Option {
    OPT_DONTFRAGMENT = 0,
    OPT_RCVBUF = 1,
    OPT_SNDBUF = 2,
    OPT_NODELAY = 3,
    // TCP keep-alive probes on an idle connection: on/off, then the idle time before the
    // first probe and the time between probes (seconds), and the probes that go unanswered
    // before the connection is dropped.
    OPT_KEEPALIVE = 4,
    OPT_KEEPIDLE = 5,
    OPT_KEEPINTVL = 6,
    OPT_KEEPCNT = 7,
    // How long (milliseconds) sent bytes may stay unacknowledged before the connection is
    // dropped with ETIMEDOUT; 0 leaves it to the retransmission limits of the system.
    OPT_USER_TIMEOUT = 8,
  };

  virtual ~Socket() = default;

  virtual SocketAddress LocalAddress() const = 0;
  virtual SocketAddress RemoteAddress() const = 0;
  virtual int Bind(const SocketAddress& address) = 0;
  // 0 when connected or under way, -1 with GetError otherwise.
  virtual int Connect(const SocketAddress& address) = 0;
  virtual ssize_t Send(const void* data, size_t length) = 0;
  virtual ssize_t SendTo(const void* data, size_t length, const SocketAddress& address) = 0;
  virtual ssize_t Recv(void* buffer, size_t length) = 0;
  virtual ssize_t RecvFrom(void* buffer, size_t length, SocketAddress* out) = 0;
  virtual int Listen(int backlog) = 0;
  virtual std::unique_ptr<Socket> Accept(SocketAddress* out) = 0;
  virtual int Close() = 0;
  virtual int GetError() const = 0;
  virtual void SetError(int error) = 0;
  virtual ConnState GetState() const = 0;
  virtual int EstimateMtu(uint16_t* mtu) = 0;
  virtual int GetOption(Option option, int* value) = 0;
  virtual int SetOption(Option option, int value) = 0;
};

}  // namespace arx::net
