/*
 * Forwards TCP between clients and a service on loopback, and disturbs the traffic on request. One
 * thread owns the sockets and runs a poll loop: it reads each end into the flow towards the other,
 * writes that flow out, and closes the pair when both directions have ended or one end fails.
 * Public calls become controls, which are queued, run on that thread between poll rounds and
 * waited for. After each round the loop publishes its counts, which is what stats and WaitFor look
 * at.
 */
#include "fault_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

namespace arx::testing {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// What a direction reads ahead of its writes: a little while forwarding, much while stalled,
// for a stalled path must keep the sender's kernel acknowledging.
constexpr size_t kMaxPending = 1 << 20;
// 64 MiB for each direction of a connection, against 1 MiB while forwarding.
constexpr size_t kMaxHeld = 64 << 20;

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Closing with a zero linger time sends RST instead of FIN.
void CloseWithReset(int fd) {
  if (fd < 0) return;
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

// Port 0 lets the kernel choose. SO_REUSEADDR lets Refuse open the same port again although
// connections accepted on it may still linger. Returns -1 on failure.
int Listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Connects in blocking mode, so the result is known on return, and switches to non-blocking only
// afterwards for the poll loop.
int ConnectService(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Loopback answers a connect at once, so the relay's thread does not wait long here.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  SetNonBlocking(fd);
  return fd;
}

}  // namespace

// One client's connection and its connection to the service.
struct FaultRelay::Connection {
  // Bytes on their way from one end to the other.
  struct Flow {
    // Read from the source and not yet accepted by the other end's socket.
    std::string pending;
    bool source_ended = false;  // the source sent FIN
    bool shut = false;          // FIN passed on
  };

  int client = -1;
  int service = -1;
  bool stalled = false;
  // Both descriptors are closed; the entry stays in the list until Run erases it at the end of the
  // round.
  bool done = false;
  Flow to_service;
  Flow to_client;
};

// The socket state belongs to the thread in Run and needs no lock. The mutex guards what other
// threads touch: the queue of controls, the ticket numbers and the published counts.
class FaultRelay::Loop {
 public:
  Loop(int listener, int service_port)
      : listener_(listener), port_(BoundPort(listener)), service_port_(service_port) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }

  // Runs after FaultRelay's destructor has joined the thread, so nothing else uses the sockets.
  // These resets are not counted.
  ~Loop() {
    for (Connection& connection : connections_) ResetConnection(connection, false);
    if (listener_ >= 0) close(listener_);
    close(wake_);
  }

  int port() const { return port_; }

  void Run() {
    while (!quit_) {
      std::vector<pollfd> fds;
      fds.push_back({wake_, POLLIN, 0});
      if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
      for (Connection& c : connections_) {
        fds.push_back({c.client, Events(c, c.to_service, c.to_client), 0});
        fds.push_back({c.service, Events(c, c.to_client, c.to_service), 0});
      }
      // Without a timeout, so a queued control has to write to wake_ to be noticed.
      poll(fds.data(), fds.size(), -1);
      // Entry 0 is wake_, entry 1 the listener if open, then two entries per connection. With the
      // listener open, the second connection has entries 4 and 5. The list must not shrink or
      // change order before this pass ends.
      size_t next = 1;
      if (listener_ >= 0 && fds[next++].revents != 0) Accept();
      // Connections accepted just now were not polled; they are at the end.
      for (size_t i = 0; next + 1 < fds.size() && i < connections_.size(); ++i, next += 2) {
        Connection& c = connections_[i];
        if (c.done) continue;
        if (fds[next].revents != 0) Step(c, fds[next].revents, c.client, c.service);
        // The first Step may have closed both descriptors, and the second must not be used after
        // that.
        if (!c.done && fds[next + 1].revents != 0) {
          Step(c, fds[next + 1].revents, c.service, c.client);
        }
      }
      // Controls wait until the poll results are used up, because they may open or close the
      // listener on which the numbering of the entries depends. Erasing comes after them so that
      // connections they reset are gone from the published count.
      RunControls();
      std::erase_if(connections_, [](const Connection& c) { return c.done; });
      Publish();
    }
  }

  // Called from any thread: queues a control and waits until the loop has run it.
  void Control(std::function<void(Loop&)> control) {
    // Tickets number the controls: the fifth one queued waits until ran_ reaches 5. The loop's own
    // thread must not call this, as it would wait for itself.
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t ticket = ++queued_;
    controls_.push_back(std::move(control));
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wake_, &one, sizeof one);
    changed_.wait(lock, [&] { return ran_ >= ticket; });
  }

  FaultRelay::Stats stats() {
    std::lock_guard<std::mutex> lock(mutex_);
    return published_;
  }

  // The predicate runs under the mutex, so it must not call stats or queue a control. It is tried
  // at once and again after each Publish.
  bool WaitFor(const std::function<bool(const Stats&)>& done, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(published_); });
  }

  // Controls, on the loop's thread.
  void Stall() {
    // Marks the connections that exist now; one accepted later starts out forwarding.
    for (Connection& c : connections_) c.stalled = true;
  }
  void Resume() {
    for (Connection& c : connections_) {
      c.stalled = false;
      // The held bytes leave now rather than at the next event of their source.
      Flush(c, c.to_service, c.service, Direction::kToService);
      if (!c.done) Flush(c, c.to_client, c.client, Direction::kToClient);
    }
  }
  void ResetAll() {
    for (Connection& c : connections_) ResetConnection(c, true);
  }
  bool Refuse(bool refuse) {
    if (refuse) {
      // With no listening socket the kernel turns new connects away, while established connections
      // go on. Reopening uses the remembered port; if that fails, listener_ stays -1 and the loop
      // runs on without it.
      if (listener_ >= 0) close(listener_);
      listener_ = -1;
      return true;
    }
    if (listener_ < 0) listener_ = Listen(port_);
    return listener_ >= 0;
  }
  // The count starts now and is shared by the connections: the one whose bytes reach it is reset,
  // and the cut is then disarmed. With 0 bytes the reset comes when the next data is due to go
  // out, before any of it is sent. A second call replaces the first.
  void CutAfter(Direction direction, uint64_t bytes) {
    cut_armed_[Index(direction)] = true;
    cut_left_[Index(direction)] = bytes;
  }
  void Quit() { quit_ = true; }

 private:
  static int Index(Direction direction) { return direction == Direction::kToService ? 0 : 1; }

  // What to wait for on one end: reading `in` (the flow it is the source of) and writing `out`.
  static short Events(const Connection& c, const Connection::Flow& in,
                      const Connection::Flow& out) {
    short events = 0;
    // The limit is tested before a read, so a flow can pass it by up to one chunk.
    size_t limit = c.stalled ? kMaxHeld : kMaxPending;
    if (!in.source_ended && in.pending.size() < limit) events |= POLLIN;
    // Asked for only when there is something to write; an idle socket is nearly always writable
    // and would keep poll from sleeping.
    if (!c.stalled && !out.pending.empty()) events |= POLLOUT;
    return events;
  }

  void Accept() {
    // Takes connections until the non-blocking listener has no more, so one wake-up serves a
    // burst.
    for (;;) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) return;
      ++accepted_;
      int service = ConnectService(service_port_);
      if (service < 0) {
        // The service is down: the client sees its connection reset, as a dead server gives.
        CloseWithReset(client);
        ++resets_;
        continue;
      }
      int on = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      Connection connection;
      connection.client = client;
      connection.service = service;
      connections_.push_back(std::move(connection));
    }
  }

  // Events on `from`, whose peer end is `to`.
  void Step(Connection& c, short revents, int from, int to) {
    bool from_client = from == c.client;
    Connection::Flow& in = from_client ? c.to_service : c.to_client;
    Connection::Flow& out = from_client ? c.to_client : c.to_service;
    Direction in_direction = from_client ? Direction::kToService : Direction::kToClient;
    Direction out_direction = from_client ? Direction::kToClient : Direction::kToService;
    // A hang-up or error also leads to a read, whose result tells an orderly end (0) from a reset
    // (an error).
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !in.source_ended) {
      char buffer[kReadChunk];
      ssize_t got = read(from, buffer, sizeof buffer);
      if (got > 0) {
        in.pending.append(buffer, static_cast<size_t>(got));
        Flush(c, in, to, in_direction);
      } else if (got == 0) {
        in.source_ended = true;
        Flush(c, in, to, in_direction);
      } else if (errno != EAGAIN && errno != EINTR) {
        // The end was reset: so is the other.
        ResetConnection(c, true);
        return;
      }
    }
    if (!c.done && (revents & POLLOUT) != 0) Flush(c, out, from, out_direction);
    // One FIN leaves the other direction flowing. Only when both have been passed on is the pair
    // closed normally, which does not count as a reset.
    if (!c.done && c.to_service.shut && c.to_client.shut) {
      close(c.client);
      close(c.service);
      c.done = true;
    }
  }

  // Writes what `flow` holds to `to`, unless stalled; passes the FIN on once it is empty.
  void Flush(Connection& c, Connection::Flow& flow, int to, Direction direction) {
    if (c.stalled || c.done) return;
    int index = Index(direction);
    while (!flow.pending.empty()) {
      size_t length = flow.pending.size();
      // With 10 bytes left and 25 pending, 10 are sent, the pair is reset and the other 15 are
      // lost. If the socket takes only 6, 4 remain to the cut and the rest waits for POLLOUT. With
      // 100 left and 30 pending, all 30 go and 70 remain.
      bool cut = cut_armed_[index] && cut_left_[index] <= length;
      if (cut) length = cut_left_[index];
      // A reset end must not raise SIGPIPE in the process the relay serves.
      ssize_t sent = length == 0 ? 0 : send(to, flow.pending.data(), length, MSG_NOSIGNAL);
      if (sent < 0) {
        // The bytes stay in pending, which makes Events ask for POLLOUT on this end.
        if (errno == EAGAIN || errno == EINTR) return;
        ResetConnection(c, true);
        return;
      }
      flow.pending.erase(0, static_cast<size_t>(sent));
      forwarded_[index] += static_cast<uint64_t>(sent);
      if (cut_armed_[index]) cut_left_[index] -= static_cast<uint64_t>(sent);
      if (cut && cut_left_[index] == 0) {
        cut_armed_[index] = false;
        ResetConnection(c, true);
        return;
      }
      if (static_cast<size_t>(sent) < length) return;
    }
    // The FIN must follow the last pending byte, as nothing can be written after it; shut keeps it
    // from being sent twice.
    if (flow.source_ended && !flow.shut) {
      shutdown(to, SHUT_WR);
      flow.shut = true;
    }
  }

  // Does nothing for a pair already closed, so descriptors are not closed twice. A pair counts as
  // one reset. The entry is only marked, because callers are still walking the list.
  void ResetConnection(Connection& c, bool count) {
    if (c.done) return;
    CloseWithReset(c.client);
    CloseWithReset(c.service);
    c.done = true;
    if (count) ++resets_;
  }

  void RunControls() {
    uint64_t drained;
    // One read clears the eventfd however many controls were queued. It comes before the queue is
    // taken: a control that arrives after the swap then leaves wake_ readable for the next poll,
    // whereas draining later could swallow its signal.
    [[maybe_unused]] ssize_t got = read(wake_, &drained, sizeof drained);
    std::deque<std::function<void(Loop&)>> controls;
    uint64_t last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Swapped out so that the controls run without the lock; last is read under the same lock
      // and so covers exactly the controls taken here.
      controls.swap(controls_);
      last = queued_;
    }
    for (auto& control : controls) control(*this);
    // Told with the counts, so that a control's effect shows in them when it returns.
    controls_run_ = last;
  }

  void Publish() {
    Stats stats;
    stats.accepted = accepted_;
    stats.open = connections_.size();
    stats.bytes_to_service = forwarded_[0];
    stats.bytes_to_client = forwarded_[1];
    for (const Connection& c : connections_) {
      if (c.stalled) stats.bytes_held += c.to_service.pending.size() + c.to_client.pending.size();
    }
    stats.resets = resets_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counts and finished tickets change under one lock, so a caller released from Control finds
      // its effect in stats. This also runs in the round that quits, which lets the destructor's
      // control return.
      published_ = stats;
      ran_ = controls_run_;
    }
    changed_.notify_all();
  }

  int listener_;
  const int port_;
  const int service_port_;
  int wake_ = -1;
  bool quit_ = false;
  std::vector<Connection> connections_;
  uint64_t accepted_ = 0;
  uint64_t resets_ = 0;
  uint64_t forwarded_[2] = {0, 0};
  bool cut_armed_[2] = {false, false};
  uint64_t cut_left_[2] = {0, 0};
  uint64_t controls_run_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void(Loop&)>> controls_;
  uint64_t queued_ = 0;
  uint64_t ran_ = 0;
  Stats published_;
};

std::unique_ptr<FaultRelay> FaultRelay::Start(int service_port, std::string* error) {
  int listener = Listen(0);
  if (listener < 0) {
    *error = std::string("relay cannot listen on loopback: ") + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<FaultRelay> relay(new FaultRelay);
  // From here the Loop owns the listener and closes it.
  relay->loop_ = std::make_unique<Loop>(listener, service_port);
  relay->port_ = relay->loop_->port();
  // The thread keeps a plain pointer to the Loop, which stays valid because the destructor joins
  // before loop_ is released.
  relay->thread_ = std::thread([loop = relay->loop_.get()] { loop->Run(); });
  return relay;
}

FaultRelay::~FaultRelay() {
  // The loop must be alive to answer this control, so it has to be the last one; other threads
  // must have finished with the relay.
  Run([](Loop& loop) { loop.Quit(); });
  thread_.join();
}

void FaultRelay::Run(std::function<void(Loop&)> control) { loop_->Control(std::move(control)); }

void FaultRelay::Stall() {
  Run([](Loop& loop) { loop.Stall(); });
}

void FaultRelay::Resume() {
  Run([](Loop& loop) { loop.Resume(); });
}

void FaultRelay::Reset() {
  Run([](Loop& loop) { loop.ResetAll(); });
}

bool FaultRelay::RefuseNew(bool refuse) {
  bool ok = false;
  // Capturing locals by reference works because Run does not return before the control has run.
  Run([&](Loop& loop) { ok = loop.Refuse(refuse); });
  return ok;
}

void FaultRelay::CutAfter(Direction direction, uint64_t bytes) {
  Run([=](Loop& loop) { loop.CutAfter(direction, bytes); });
}

FaultRelay::Stats FaultRelay::stats() { return loop_->stats(); }

bool FaultRelay::WaitFor(const std::function<bool(const Stats&)>& done,
                         std::chrono::milliseconds timeout) {
  return loop_->WaitFor(done, timeout);
}

}  // namespace arx::testing
