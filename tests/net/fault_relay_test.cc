// The fault relay (tests/support) between a plain TCP client and a plain TCP service.
#include "fault_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace arx::testing {
namespace {

using namespace std::chrono_literals;

// The zeroed address leaves the port at 0, so bind takes a free one and getsockname reads back
// which. The backlog lets a connect finish before accept is called, which single-threaded callers
// rely on.
int ListenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  listen(fd, 8);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

// -1 with errno set when the connection is refused.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // close may overwrite errno, so the value from connect is saved and put back for the caller.
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

void WriteAll(int fd, const std::string& bytes) {
  // MSG_NOSIGNAL turns a write to a broken connection into an error instead of a SIGPIPE that
  // would end the process. A failed ASSERT leaves only this helper, and the calling test runs on.
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Reads until `length` bytes came, the end came, or an error; the error number in `*error`.
std::string ReadUpTo(int fd, size_t length, int* error = nullptr) {
  std::string bytes;
  if (error != nullptr) *error = 0;
  while (bytes.size() < length) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1) break;  // the test fails on what is missing
    char buffer[4096];
    // The cap keeps bytes beyond `length` in the socket for a later read.
    ssize_t got = read(fd, buffer, std::min(sizeof buffer, length - bytes.size()));
    if (got <= 0) {
      // An orderly end reads as 0 and leaves `*error` at 0, which is how the tests tell it from a
      // reset.
      if (got < 0 && error != nullptr) *error = errno;
      break;
    }
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

// Bytes readable now, without waiting.
ssize_t Available(int fd) {
  char byte;
  // MSG_PEEK leaves the byte in place, so a later ReadUpTo still gets it.
  ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && errno == EAGAIN ? 0 : got;
}

class FaultRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The listener comes first because the relay needs its port.
    listener_ = ListenLoopback(&service_port_);
    std::string error;
    relay_ = FaultRelay::Start(service_port_, &error);
    ASSERT_NE(relay_, nullptr) << error;
  }
  void TearDown() override {
    relay_.reset();
    for (int fd : {client_, service_, listener_}) {
      // -1 marks a socket that was not opened, or one the test closed itself, so no descriptor is
      // closed twice.
      if (fd >= 0) close(fd);
    }
  }

  // A client through the relay and the service's end of it.
  void Connect() {
    client_ = ConnectLoopback(relay_->port());
    ASSERT_GE(client_, 0) << std::strerror(errno);
    // The client's connect ends at the relay; this accept blocks until the relay's own connection
    // to the service arrives.
    service_ = accept(listener_, nullptr, nullptr);
    ASSERT_GE(service_, 0);
  }

  int service_port_ = 0;
  int listener_ = -1;
  int client_ = -1;
  int service_ = -1;
  std::unique_ptr<FaultRelay> relay_;
};

TEST_F(FaultRelayTest, ForwardsBothWaysAndPassesTheEndOn) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  WriteAll(client_, "hello service");
  EXPECT_EQ(ReadUpTo(service_, 13), "hello service");
  WriteAll(service_, "hello client!");
  EXPECT_EQ(ReadUpTo(client_, 13), "hello client!");
  // Only the client's sending side closes, so the service must see the end of the stream through
  // the relay.
  shutdown(client_, SHUT_WR);
  EXPECT_EQ(ReadUpTo(service_, 1), "");  // the end, not an error
  EXPECT_TRUE(relay_->WaitFor(
      [](const FaultRelay::Stats& s) {
        return s.accepted == 1 && s.bytes_to_service == 13 && s.bytes_to_client == 13;
      },
      10s));
}

TEST_F(FaultRelayTest, StallHoldsBytesUntilResumed) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  relay_->Stall();
  WriteAll(client_, "lost in the fog");
  // The 15 bytes from the client and these 7 add up to the 22 held bytes awaited below.
  WriteAll(service_, "unheard");
  // The relay read everything, so both kernels saw it acknowledged, and passed on nothing.
  ASSERT_TRUE(relay_->WaitFor([](const FaultRelay::Stats& s) { return s.bytes_held == 22; }, 10s));
  // Waiting for the held count first gives these checks their meaning: the bytes have reached the
  // relay and are not merely still on their way.
  EXPECT_EQ(Available(service_), 0);
  EXPECT_EQ(Available(client_), 0);
  // A connection made during the stall forwards.
  int late = ConnectLoopback(relay_->port());
  ASSERT_GE(late, 0);
  int late_service = accept(listener_, nullptr, nullptr);
  WriteAll(late, "fresh");
  EXPECT_EQ(ReadUpTo(late_service, 5), "fresh");
  close(late);
  close(late_service);

  relay_->Resume();
  EXPECT_EQ(ReadUpTo(service_, 15), "lost in the fog");
  EXPECT_EQ(ReadUpTo(client_, 7), "unheard");
}

TEST_F(FaultRelayTest, ResetReachesBothEnds) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  relay_->Reset();
  int error = 0;
  // An empty result alone would also fit an orderly end; the error number proves the reset.
  EXPECT_EQ(ReadUpTo(client_, 1, &error), "");
  EXPECT_EQ(error, ECONNRESET);
  EXPECT_EQ(ReadUpTo(service_, 1, &error), "");
  EXPECT_EQ(error, ECONNRESET);
  EXPECT_EQ(relay_->stats().resets, 1u);  // published before Reset returned
}

TEST_F(FaultRelayTest, RefusesNewConnectionsUntilAllowed) {
  ASSERT_TRUE(relay_->RefuseNew(true));
  EXPECT_EQ(ConnectLoopback(relay_->port()), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  ASSERT_TRUE(relay_->RefuseNew(false));
  ASSERT_NO_FATAL_FAILURE(Connect());
  WriteAll(client_, "again");
  EXPECT_EQ(ReadUpTo(service_, 5), "again");
}

TEST_F(FaultRelayTest, CutAfterForwardsExactlyThatManyBytes) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  WriteAll(service_, "abc");
  EXPECT_EQ(ReadUpTo(client_, 3), "abc");
  // The count starts at this call: the 3 bytes already forwarded are not part of the 10, so the
  // total below is 13.
  relay_->CutAfter(FaultRelay::Direction::kToClient, 10);
  WriteAll(service_, std::string(100, 'x'));
  int error = 0;
  // Asking for 100 bytes makes the read go on past the tenth, up to the reset.
  EXPECT_EQ(ReadUpTo(client_, 100, &error), std::string(10, 'x'));
  EXPECT_EQ(error, ECONNRESET);
  // The counts are published after the bytes left.
  EXPECT_TRUE(relay_->WaitFor(
      [](const FaultRelay::Stats& s) { return s.bytes_to_client == 13 && s.open == 0; }, 10s));
}

TEST_F(FaultRelayTest, ServiceDownResetsTheClient) {
  // The relay still accepts clients, so the connect below succeeds, and the missing service shows
  // only afterwards, as a reset. Setting -1 keeps TearDown from closing the descriptor again.
  close(listener_);
  listener_ = -1;
  int client = ConnectLoopback(relay_->port());
  ASSERT_GE(client, 0);
  int error = 0;
  EXPECT_EQ(ReadUpTo(client, 1, &error), "");
  EXPECT_EQ(error, ECONNRESET);
  close(client);
}

}  // namespace
}  // namespace arx::testing
