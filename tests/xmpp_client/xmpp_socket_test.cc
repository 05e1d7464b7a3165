// The XMPP socket over a plain loopback connection and its output buffer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net/message_handler.h"
#include "net/socket_address.h"
#include "xmpp/client/xmpp_socket.h"
#include "xmpp/client/xmpp_thread.h"
#include "xmpp_connection.h"

namespace arx::xmpp {
namespace {

// No Connect is called, so nothing drains and the sums are exact: three chunks make 9000, 2000
// more would make 11000 and is refused, 1000 fills the bound to its last byte, and then a single
// byte is too much.
TEST(XmppSocketTest, OutputWaitsForTheConnectionUpToTheBound) {
  XmppSocket socket(/*tls=*/false, /*max_buffered=*/10000);
  const std::string chunk(3000, 'x');
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(socket.Write(chunk.data(), chunk.size()));
  EXPECT_EQ(socket.buffered(), 9000u);
  // Refused whole, never in part.
  EXPECT_FALSE(socket.Write(chunk.data(), 2000));
  EXPECT_EQ(socket.buffered(), 9000u);
  EXPECT_TRUE(socket.Write(chunk.data(), 1000));
  EXPECT_EQ(socket.buffered(), 10000u);
  EXPECT_FALSE(socket.Write(chunk.data(), 1));
}

// The bound is on what waits: one write larger than it goes into an empty buffer (a resume
// sends all the server had not acknowledged in one).
TEST(XmppSocketTest, OneWriteLargerThanTheBoundGoesWhenNothingWaits) {
  // The empty buffer lets 25000 bytes past a bound of 10000. After that something waits, so one
  // more byte is refused.
  XmppSocket socket(/*tls=*/false, /*max_buffered=*/10000);
  const std::string batch(25000, 'x');
  EXPECT_TRUE(socket.Write(batch.data(), batch.size()));
  EXPECT_EQ(socket.buffered(), 25000u);
  EXPECT_FALSE(socket.Write(batch.data(), 1));
}

// A socket that never connected is already Closed, so both calls return false, and such a refusal
// leaves both error values at zero.
TEST(XmppSocketTest, CloseAndStartTlsRefusedOutsideTheirStates) {
  XmppSocket plain(/*tls=*/false);
  EXPECT_FALSE(plain.Close());
  EXPECT_EQ(plain.State(), XmppSocketState::Closed);
  EXPECT_FALSE(plain.StartTls("localhost", false));
  EXPECT_EQ(plain.Error(), 0);
  EXPECT_EQ(plain.GetError(), 0);
}

// A listening socket on 127.0.0.1 at a free port.
int ListenOnLoopback(int* port) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which makes bind choose a free one; getsockname then writes the chosen
  // port back into this same struct.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::listen(listener, 1);
  socklen_t length = sizeof(address);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return listener;
}

// A loopback peer that accepts one connection, echoes what it gets back once and then waits
// for the client to close.
class EchoPeer {
 public:
  EchoPeer() {
    // Listening starts before the thread does, so port() is valid once the constructor returns and
    // a client may connect before accept is reached.
    listener_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] {
      int peer = ::accept(listener_, nullptr, nullptr);
      char buffer[256];
      ssize_t n = ::recv(peer, buffer, sizeof(buffer), 0);
      if (n > 0) ::send(peer, buffer, static_cast<size_t>(n), 0);
      while (::recv(peer, buffer, sizeof(buffer), 0) > 0) {
      }
      peer_saw_close_ = true;
      ::close(peer);
    });
  }
  ~EchoPeer() {
    // The thread ends once a client has connected and that connection has ended, so a test has to
    // bring about both before the peer is destroyed. The listener is closed last because accept
    // uses it.
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  bool peer_saw_close() const { return peer_saw_close_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> peer_saw_close_{false};
};

using arx::xmpp::testing::Call;

TEST(XmppSocketTest, TcpLivenessOptionsAreSetOnTheConnection) {
  struct Case {
    const char* name;
    TcpLiveness liveness;
    int keep_alive;  // as read back
    int idle;        // -1: not set, whatever the system's default
  } cases[] = {
      {"defaults", TcpLiveness{}, 1, 30},
      {"chosen", TcpLiveness{5000, 7, 2, 4}, 1, 7},
      {"keep-alive off", TcpLiveness{0, 0, 0, 0}, 0, -1},
  };
  int port = 0;
  int listener = ListenOnLoopback(&port);
  XmppThread thread;
  ASSERT_TRUE(thread.Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<net::Socket::Option, int> read;
    // Send has to return only after the handler has run: this call, the map and the case live on
    // the test's stack and are used by reference on the XMPP thread.
    Call connect([&] {
      XmppSocket socket(/*tls=*/true);
      socket.set_tcp_liveness(c.liveness);
      ASSERT_TRUE(socket.Connect(net::SocketAddress("127.0.0.1", port)));
      for (net::Socket::Option option :
           {net::Socket::OPT_USER_TIMEOUT, net::Socket::OPT_KEEPALIVE, net::Socket::OPT_KEEPIDLE,
            net::Socket::OPT_KEEPINTVL, net::Socket::OPT_KEEPCNT}) {
        int value = -1;
        ASSERT_EQ(socket.network_socket()->GetOption(option, &value), 0) << option;
        read[option] = value;
      }
    });
    thread.Send(&connect);
    EXPECT_EQ(read[net::Socket::OPT_USER_TIMEOUT], c.liveness.user_timeout_ms);
    EXPECT_EQ(read[net::Socket::OPT_KEEPALIVE], c.keep_alive);
    if (c.idle >= 0) {
      EXPECT_EQ(read[net::Socket::OPT_KEEPIDLE], c.idle);
      EXPECT_EQ(read[net::Socket::OPT_KEEPINTVL], c.liveness.keep_alive_interval_s);
      EXPECT_EQ(read[net::Socket::OPT_KEEPCNT], c.liveness.keep_alive_count);
    }
  }
  thread.Stop();
  ::close(listener);
}

TEST(XmppSocketTest, PlainConnectionCarriesBytesBothWaysAndCloses) {
  EchoPeer peer;
  XmppThread thread;
  ASSERT_TRUE(thread.Start());
  std::unique_ptr<XmppSocket> socket;
  std::mutex mutex;
  std::condition_variable changed;
  std::string echoed;
  bool connected = false, closed = false;
  net::SignalReceiver receiver;

  // The socket is made, used and destroyed in calls sent to the XMPP thread. The test thread waits
  // on what the slots record, so the flags and the text they share are changed under the mutex.
  Call open([&] {
    socket = std::make_unique<XmppSocket>(false);
    socket->Connected.Connect(&receiver, [&] {
      std::lock_guard<std::mutex> lock(mutex);
      connected = true;
      changed.notify_all();
    });
    socket->ReadReady.Connect(&receiver, [&] {
      char buffer[64];
      size_t length = 0;
      // One signal may stand for more bytes than the buffer holds, so this reads until Read gives
      // false. The lock is held for the append alone, not during Read.
      while (socket->Read(buffer, sizeof(buffer), &length)) {
        std::lock_guard<std::mutex> lock(mutex);
        echoed.append(buffer, length);
      }
      changed.notify_all();
    });
    socket->SocketClosed.Connect(&receiver, [&] {
      std::lock_guard<std::mutex> lock(mutex);
      // Nobody is woken here: nothing waits for this flag, which is read after the thread has
      // stopped.
      closed = true;
    });
    // Written before the connection is up: waits in the buffer.
    socket->Write("<hello/>", 8);
    EXPECT_TRUE(socket->Connect(net::SocketAddress("127.0.0.1", peer.port())));
  });
  thread.Send(&open);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return connected; }));
  }
  Call flush([&] {
    EXPECT_EQ(socket->State(), XmppSocketState::Open);
    socket->Write("", 0);  // sends what waited for the connection
  });
  thread.Send(&flush);
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The echo may arrive in pieces, so the wait is for the whole text and not for the first
    // ReadReady.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return echoed == "<hello/>";
    })) << echoed;
  }
  Call close([&] {
    EXPECT_TRUE(socket->Close());
    EXPECT_EQ(socket->State(), XmppSocketState::Closed);
    // Destroyed through the XMPP thread while that still runs. The end of the connection also lets
    // the peer's last recv return, so its destructor can join.
    socket.reset();
  });
  thread.Send(&close);
  thread.Stop();
  EXPECT_TRUE(closed);
}

// A loopback peer that takes one connection, reads nothing until released, then reads
// exactly the number of bytes it is told and keeps them.
class StalledPeer {
 public:
  StalledPeer() {
    listener_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] {
      int peer = ::accept(listener_, nullptr, nullptr);
      // Blocks until Release is called; meanwhile unread bytes pile up in the kernel's buffers and
      // then in the client's socket.
      size_t expected = expected_.get_future().get();
      std::string received;
      char buffer[65536];
      while (received.size() < expected) {
        ssize_t n = ::recv(peer, buffer, sizeof(buffer), 0);
        // Leaves early when the connection closes or fails, so the test gets a short string to
        // compare and not an endless wait.
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
      }
      received_.set_value(std::move(received));
      ::close(peer);
    });
  }
  ~StalledPeer() {
    // Release must have been called by now, or the thread still waits for its number and the join
    // does not return.
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // Starts reading; the future gives what arrived.
  std::future<std::string> Release(size_t expected) {
    // Works once: setting the promise or taking its future a second time throws std::future_error.
    expected_.set_value(expected);
    return received_.get_future();
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::promise<size_t> expected_;
  std::promise<std::string> received_;
  std::thread thread_;
};

TEST(XmppSocketTest, StalledServerMeetsTheBoundAndLaterGetsEverythingAccepted) {
  // 262144 bytes, room for about 26 of the chunks written below. Each chunk is far smaller than
  // the bound, so the exception for one large write plays no part.
  constexpr size_t kBound = 256 * 1024;
  StalledPeer peer;
  XmppThread thread;
  ASSERT_TRUE(thread.Start());
  std::unique_ptr<XmppSocket> socket;
  std::mutex mutex;
  std::condition_variable changed;
  bool connected = false;
  net::SignalReceiver receiver;
  Call open([&] {
    socket = std::make_unique<XmppSocket>(false, kBound);
    socket->Connected.Connect(&receiver, [&] {
      std::lock_guard<std::mutex> lock(mutex);
      connected = true;
      changed.notify_all();
    });
    EXPECT_TRUE(socket->Connect(net::SocketAddress("127.0.0.1", peer.port())));
  });
  thread.Send(&open);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return connected; }));
  }
  // Write numbered chunks of odd sizes until the socket refuses one: the kernel's buffers
  // fill first, then ours up to the bound.
  std::string accepted;
  bool refused = false;
  Call fill([&] {
    // The cap ends the loop after about 41 MB if nothing is refused, and the ASSERT after the call
    // then reports it.
    for (int i = 0; i < 4096 && !refused; ++i) {
      // Length, filler letter and leading number vary with i, so a lost or swapped chunk shows:
      // chunk 27 is 10008 bytes long, filled with 'b', and starts with 27.
      std::string chunk(10007 + i % 13, static_cast<char>('a' + i % 26));
      chunk.replace(0, std::to_string(i).size(), std::to_string(i));
      if (socket->Write(chunk.data(), chunk.size())) {
        accepted += chunk;
      } else {
        refused = true;
      }
    }
    EXPECT_LE(socket->buffered(), kBound);
  });
  thread.Send(&fill);
  ASSERT_TRUE(refused) << accepted.size() << " bytes accepted without refusal";
  std::future<std::string> received = peer.Release(accepted.size());
  // The test thread does the waiting, which leaves the XMPP thread free to send what is buffered
  // as the peer reads.
  ASSERT_EQ(received.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::string got = received.get();
  EXPECT_EQ(got.size(), accepted.size());
  EXPECT_TRUE(got == accepted);
  Call close([&] {
    EXPECT_EQ(socket->buffered(), 0u);
    socket.reset();
  });
  thread.Send(&close);
  thread.Stop();
}

}  // namespace
}  // namespace arx::xmpp
