// The XMPP socket over a plain loopback connection and its output buffer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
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

TEST(XmppSocketTest, OutputWaitsInABufferThatGrowsByHalfOrToWhatIsNeeded) {
  XmppSocket socket(/*tls=*/false);
  EXPECT_EQ(socket.buffer_capacity(), XmppSocket::kInitialBufferSize);
  const std::string chunk(3000, 'x');
  EXPECT_TRUE(socket.Write(chunk.data(), chunk.size()));  // no connection yet: all kept
  EXPECT_EQ(socket.buffered(), 3000u);
  EXPECT_TRUE(socket.Write(chunk.data(), chunk.size()));
  EXPECT_EQ(socket.buffered(), 6000u);
  EXPECT_EQ(socket.buffer_capacity(), 6144u);  // one and a half times 4096
  const std::string big(20000, 'y');
  EXPECT_TRUE(socket.Write(big.data(), big.size()));
  EXPECT_EQ(socket.buffered(), 26000u);
  EXPECT_EQ(socket.buffer_capacity(), 26000u);  // what is needed, more than half again
}

TEST(XmppSocketTest, CloseAndStartTlsRefusedOutsideTheirStates) {
  XmppSocket plain(/*tls=*/false);
  EXPECT_FALSE(plain.Close());
  EXPECT_EQ(plain.State(), XmppSocketState::Closed);
  EXPECT_FALSE(plain.StartTls("localhost", false));
  EXPECT_EQ(plain.Error(), 0);
  EXPECT_EQ(plain.GetError(), 0);
}

// A loopback peer that accepts one connection, echoes what it gets back once and then waits
// for the client to close.
class EchoPeer {
 public:
  EchoPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 1);
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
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
      while (socket->Read(buffer, sizeof(buffer), &length)) {
        std::lock_guard<std::mutex> lock(mutex);
        echoed.append(buffer, length);
      }
      changed.notify_all();
    });
    socket->SocketClosed.Connect(&receiver, [&] {
      std::lock_guard<std::mutex> lock(mutex);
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
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return echoed == "<hello/>";
    })) << echoed;
  }
  Call close([&] {
    EXPECT_TRUE(socket->Close());
    EXPECT_EQ(socket->State(), XmppSocketState::Closed);
    socket.reset();
  });
  thread.Send(&close);
  thread.Stop();
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace arx::xmpp
