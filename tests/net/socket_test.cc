/*
 * Checks socket addresses, and asynchronous sockets driven by the calling thread's message loop
 * against real loopback connections. A typical socket case attaches a SocketRecorder, calls
 * Connect, which returns 0 while the attempt is still under way, and then pumps messages until the
 * recorder shows the awaited event. Success arrives as a connect event and failure as a close
 * event with an error code. SendAndCloseServer plays the peer on a thread of its own, so the
 * pumping thread does not have to serve it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "loopback_listener.h"
#include "net/async_resolver.h"
#include "net/physical_socket_server.h"
#include "net/socket_address.h"
#include "net/thread.h"
#include "pump.h"

namespace arx::net {
namespace {

using testing::PumpUntil;
using testing::SocketRecorder;

TEST(SocketAddressTest, ParsesLiteralsAndKeepsNames) {
  struct Case {
    const char* host;
    int family;
    bool literal;
    bool unresolved;
    const char* text;
  };
  const Case cases[] = {
      {"127.0.0.1", AF_INET, true, false, "127.0.0.1:5222"},
      {"::1", AF_INET6, true, false, "[::1]:5222"},
      {"2001:db8::7", AF_INET6, true, false, "[2001:db8::7]:5222"},
      {"chat.arx.test", AF_UNSPEC, false, true, "chat.arx.test:5222"},
      {"1.2.3", AF_UNSPEC, false, true, "1.2.3:5222"},
      {"256.1.1.1", AF_UNSPEC, false, true, "256.1.1.1:5222"},
      {"", AF_UNSPEC, false, false, ":5222"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    SocketAddress address(c.host, 5222);
    EXPECT_EQ(address.family(), c.family);
    EXPECT_EQ(address.literal(), c.literal);
    EXPECT_EQ(address.IsUnresolved(), c.unresolved);
    EXPECT_EQ(address.hostname(), c.host);
    EXPECT_EQ(address.ToString(), c.text);
  }
}

TEST(SocketAddressTest, ConvertsToAndFromTheSystemRecord) {
  const struct {
    const char* host;
    socklen_t length;
  } cases[] = {{"10.1.2.3", sizeof(sockaddr_in)}, {"fe80::1", sizeof(sockaddr_in6)}, {"name", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    SocketAddress address(c.host, 443);
    // Set for every case but compared for IPv6 alone, since sockaddr_in has no field for a scope.
    address.SetScopeId(3);
    sockaddr_storage storage;
    socklen_t length = address.ToSockAddrStorage(&storage);
    ASSERT_EQ(length, c.length);
    if (length == 0) continue;
    SocketAddress back;
    ASSERT_TRUE(SocketAddress::FromSockAddr(reinterpret_cast<sockaddr*>(&storage), length, &back));
    EXPECT_EQ(back.ip(), address.ip());
    EXPECT_EQ(back.port(), 443);
    if (address.family() == AF_INET6) {
      EXPECT_EQ(back.scope_id(), 3u);
    }
  }
}

// A loopback TCP server for one connection: sends `payload` at once and closes.
class SendAndCloseServer {
 public:
  explicit SendAndCloseServer(std::string payload) : payload_(std::move(payload)) {
    // Binding here rather than on the thread makes port() valid as soon as the constructor
    // returns.
    listener_ = testing::BindLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SendAndCloseServer() {
    // Lets a thread that never got a connection leave its poll loop, within about 20 ms. The
    // listener is closed after the join because Serve may use it until then.
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    pollfd p{listener_, POLLIN, 0};
    while (!stop_ && poll(&p, 1, 20) == 0) {
    }
    if (stop_) return;
    int fd = accept(listener_, nullptr, nullptr);
    size_t sent = 0;
    while (sent < payload_.size()) {
      // send may take only part of the data, so the loop advances by n. MSG_NOSIGNAL turns a peer
      // that has gone into an error return instead of a SIGPIPE that would end the test process.
      ssize_t n = send(fd, payload_.data() + sent, payload_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += n;
    }
    close(fd);
  }

  std::string payload_;
  int listener_;
  int port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<AsyncSocket> NewSocket() {
  return Thread::Current()->socketserver()->CreateAsyncSocket(AF_INET, SOCK_STREAM);
}

// A port on loopback with nothing listening.
int ClosedPort() {
  int port = 0;
  close(testing::BindLoopback(&port, false));
  return port;
}

TEST(PhysicalSocketTest, ReadsAllDataBeforeTheCloseEvent) {
  std::string payload;
  // The running numbers make a lost or swapped chunk visible. The text ends with 51851 and a comma
  // at 300002 bytes, so the recorder's 4096-byte buffer needs many reads.
  for (int i = 0; payload.size() < 300000; ++i) payload += std::to_string(i) + ",";
  SendAndCloseServer server(payload);
  auto socket = NewSocket();
  ASSERT_NE(socket, nullptr);
  SocketRecorder recorder;
  recorder.Attach(socket.get());
  ASSERT_EQ(socket->Connect(SocketAddress("127.0.0.1", server.port())), 0);
  ASSERT_TRUE(PumpUntil([&] { return recorder.closed; }));
  EXPECT_TRUE(recorder.connected);
  EXPECT_EQ(recorder.closes, 1);
  EXPECT_EQ(recorder.close_error, 0);
  EXPECT_EQ(recorder.data_at_close, payload.size());
  EXPECT_EQ(recorder.data, payload);
  EXPECT_EQ(socket->GetState(), Socket::CS_CLOSED);
}

TEST(PhysicalSocketTest, ConnectWhileConnectingFailsWithAlready) {
  SendAndCloseServer server("x");
  const SocketAddress addresses[] = {SocketAddress("127.0.0.1", server.port()),
                                     SocketAddress("localhost", server.port())};
  // The server accepts one connection, but its listener stays open, so the kernel can complete the
  // second handshake from the backlog and connected still becomes true.
  for (const SocketAddress& address : addresses) {
    SCOPED_TRACE(address.ToString());
    auto socket = NewSocket();
    SocketRecorder recorder;
    recorder.Attach(socket.get());
    ASSERT_EQ(socket->Connect(address), 0);
    EXPECT_NE(socket->GetState(), Socket::CS_CLOSED);
    EXPECT_EQ(socket->Connect(address), -1);
    EXPECT_EQ(socket->GetError(), kErrorAlready);
    // The first attempt goes on undisturbed.
    EXPECT_TRUE(PumpUntil([&] { return recorder.connected; }));
  }
}

TEST(PhysicalSocketTest, HostNameIsResolvedBeforeConnecting) {
  SendAndCloseServer server("hello");
  auto socket = NewSocket();
  SocketRecorder recorder;
  recorder.Attach(socket.get());
  ASSERT_EQ(socket->Connect(SocketAddress("localhost", server.port())), 0);
  EXPECT_EQ(socket->GetState(), Socket::CS_CONNECTING);
  ASSERT_TRUE(PumpUntil([&] { return recorder.closed; }));
  EXPECT_TRUE(recorder.connected);
  EXPECT_EQ(recorder.data, "hello");
}

TEST(PhysicalSocketTest, UnresolvableNameClosesWithTheResolverError) {
  const std::string name = "no-such-host.invalid";
  std::vector<IPAddress> ignored;
  // The code for an unknown name differs between systems, so the expected value comes from the
  // same resolver rather than a constant.
  const int expected = AsyncResolver::ResolveHostname(name, AF_UNSPEC, &ignored);
  ASSERT_NE(expected, 0);
  auto socket = NewSocket();
  SocketRecorder recorder;
  recorder.Attach(socket.get());
  ASSERT_EQ(socket->Connect(SocketAddress(name, 5222)), 0);
  ASSERT_TRUE(PumpUntil([&] { return recorder.closed; }));
  EXPECT_FALSE(recorder.connected);
  EXPECT_EQ(recorder.close_error, expected);
  EXPECT_EQ(socket->GetError(), expected);
  EXPECT_EQ(socket->GetState(), Socket::CS_CLOSED);
}

TEST(PhysicalSocketTest, RefusedConnectionClosesWithItsError) {
  auto socket = NewSocket();
  SocketRecorder recorder;
  recorder.Attach(socket.get());
  // The handler may delete the socket that reports the close.
  recorder.on_close = [&] { socket.reset(); };
  // Connect reports no error itself; the refusal comes with the close event, whose handler then
  // empties socket.
  ASSERT_EQ(socket->Connect(SocketAddress("127.0.0.1", ClosedPort())), 0);
  ASSERT_TRUE(PumpUntil([&] { return recorder.closed; }));
  EXPECT_EQ(recorder.close_error, ECONNREFUSED);
  EXPECT_EQ(socket, nullptr);
  Thread::Current()->ProcessMessages(10);  // nothing more arrives for the deleted socket
  EXPECT_EQ(recorder.closes, 1);
}

TEST(PhysicalSocketTest, CloseDuringResolutionReportsNothing) {
  auto socket = NewSocket();
  SocketRecorder recorder;
  recorder.Attach(socket.get());
  ASSERT_EQ(socket->Connect(SocketAddress("localhost", 1)), 0);
  // recorder is still attached, so one of its flags would be set if a close by the caller, or the
  // abandoned lookup, raised an event.
  EXPECT_EQ(socket->Close(), 0);
  // Long enough for the abandoned lookup to end and its thread to be joined.
  Thread::Current()->ProcessMessages(500);
  EXPECT_FALSE(recorder.connected);
  EXPECT_FALSE(recorder.closed);
}

TEST(PhysicalSocketServerTest, WaitEndsOnWakeUpFromAnotherThreadOrOnTime) {
  PhysicalSocketServer server;
  EXPECT_TRUE(server.Wait(10, true));  // time-out
  std::thread waker([&] { server.WakeUp(); });
  // With no time limit, only the wake-up can end this wait, whether it comes before or after the
  // wait begins.
  EXPECT_TRUE(server.Wait(kForever, true));
  waker.join();
  server.WakeUp();  // a wake-up before the wait is not lost
  EXPECT_TRUE(server.Wait(kForever, false));
}

}  // namespace
}  // namespace arx::net
