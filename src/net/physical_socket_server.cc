/*
 * Runs the poll loop that turns descriptor readiness into dispatcher events. Each pass of Wait
 * copies the registered dispatchers under the lock, delivers closes held back earlier, polls, and
 * hands each report through Translate to OnPreEvent and then OnEvent. Handlers run without the
 * lock and may add or remove dispatchers, so an entry is looked up again by pointer and id before
 * use. The signaler is registered like the others and ends a wait through waiting_.
 */
#include "net/physical_socket_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "net/physical_socket.h"
#include "net/socket_dispatcher.h"
#include "net/time.h"

namespace arx::net {
namespace {

// One entry of a pass's snapshot. The id tells a dispatcher from a later one that was registered
// at the same address.
struct Waited {
  Dispatcher* dispatcher;
  uint64_t id;
};

// POLLERR and POLLHUP are not listed because poll reports them unasked. A result of 0 makes Wait
// leave the descriptor out of the poll.
short PollEventsFor(Dispatcher* dispatcher) {
  uint32_t requested = dispatcher->GetRequestedEvents();
  short events = 0;
  if (requested & (kEventRead | kEventAccept)) events |= POLLIN;
  if (requested & (kEventWrite | kEventConnect)) events |= POLLOUT;
  // Closing is always watched, until it has been seen; after that a socket is only waited on
  // for the data still to be read, or poll would report the hang-up again at once.
  if (!dispatcher->IsEventDispatcher() && !dispatcher->HasPendingClose()) events |= POLLRDHUP;
  return events;
}

// Reading SO_ERROR also clears it, so the value has to be passed on by the caller that fetched it.
// If the query itself fails, its errno is used instead.
int SocketError(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  return TranslateErrno(error);
}

// Turns poll's report for a socket into dispatcher events.
uint32_t Translate(Dispatcher* dispatcher, short revents, int* error) {
  const uint32_t requested = dispatcher->GetRequestedEvents();
  const int fd = dispatcher->GetDescriptor();
  uint32_t events = 0;
  *error = 0;
  // While connecting, only the outcome counts. A refused connection, for example, gives POLLERR
  // with ECONNREFUSED in SO_ERROR and becomes kEventClose with that error; an error of 0 becomes
  // kEventConnect.
  if (requested & kEventConnect) {
    if (revents & (POLLOUT | POLLERR | POLLHUP)) {
      *error = SocketError(fd);
      events |= *error == 0 ? kEventConnect : kEventClose;
    }
    return events;
  }
  // Errors and hang-ups count as readable too, so the socket's next accept or read meets the
  // condition itself.
  if ((revents & (POLLIN | POLLERR | POLLHUP)) && (requested & kEventAccept)) {
    events |= kEventAccept;
  } else if ((revents & (POLLIN | POLLERR | POLLHUP)) && (requested & kEventRead)) {
    events |= kEventRead;
  }
  if ((revents & POLLOUT) && (requested & kEventWrite)) events |= kEventWrite;
  // Can be set together with kEventRead: when the peer sends its last data and closes, POLLIN and
  // POLLRDHUP arrive in one report. A pending close keeps it from being raised twice.
  if ((revents & (POLLRDHUP | POLLHUP | POLLERR)) && !dispatcher->HasPendingClose()) {
    events |= kEventClose;
    *error = SocketError(fd);
  }
  return events;
}

}  // namespace

PhysicalSocketServer::PhysicalSocketServer() : signaler_(&waiting_) { Add(&signaler_); }

PhysicalSocketServer::~PhysicalSocketServer() { Remove(&signaler_); }

std::unique_ptr<Socket> PhysicalSocketServer::CreateSocket(int family, int type) {
  auto socket = std::make_unique<PhysicalSocket>(this);
  if (!socket->Create(family, type)) return nullptr;
  return socket;
}

std::unique_ptr<Socket> PhysicalSocketServer::CreateSocket(int type) {
  return CreateSocket(AF_INET, type);
}

std::unique_ptr<AsyncSocket> PhysicalSocketServer::CreateAsyncSocket(int family, int type) {
  auto socket = std::make_unique<SocketDispatcher>(this);
  if (!socket->Create(family, type)) return nullptr;
  return socket;
}

std::unique_ptr<AsyncSocket> PhysicalSocketServer::CreateAsyncSocket(int type) {
  return CreateAsyncSocket(AF_INET, type);
}

void PhysicalSocketServer::Add(Dispatcher* dispatcher) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Adding the same dispatcher again replaces its id, after which snapshot entries holding the old
  // id no longer match.
  dispatchers_[dispatcher] = dispatcher->registration_id();
}

void PhysicalSocketServer::Remove(Dispatcher* dispatcher) {
  std::lock_guard<std::mutex> lock(mutex_);
  dispatchers_.erase(dispatcher);
}

bool PhysicalSocketServer::IsRegistered(Dispatcher* dispatcher, uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = dispatchers_.find(dispatcher);
  return it != dispatchers_.end() && it->second == id;
}

void PhysicalSocketServer::WakeUp() { signaler_.Signal(); }

// Returns true on a timeout or a wake-up, false when the signaler is unusable or poll fails.
// Without `process_io` only the signaler is watched, so sockets get no events.
bool PhysicalSocketServer::Wait(int wait_ms, bool process_io) {
  if (!signaler_.valid()) return false;
  waiting_ = true;
  const uint64_t start = Time();
  int remaining = wait_ms;
  std::vector<Waited> waited;
  std::vector<pollfd> fds;
  while (true) {
    waited.clear();
    {
      // Held only for the copy. Handlers called later may reach Add or Remove, which take this
      // same mutex.
      std::lock_guard<std::mutex> lock(mutex_);
      waited.push_back({&signaler_, signaler_.registration_id()});
      if (process_io) {
        for (const auto& [dispatcher, id] : dispatchers_) {
          if (dispatcher != &signaler_) waited.push_back({dispatcher, id});
        }
      }
    }
    // Closes seen earlier reach their sockets once the data before them has been read. The
    // handlers may remove any dispatcher, so each is looked up again before it is touched.
    fds.clear();
    for (Waited& w : waited) {
      short events = 0;
      int fd = -1;
      if (w.dispatcher == &signaler_ || IsRegistered(w.dispatcher, w.id)) {
        // Once a held-back close has been delivered, the entry sits out this pass. The second
        // lookup covers a dispatcher that was removed during the call.
        if (!w.dispatcher->DeliverPendingClose() && IsRegistered(w.dispatcher, w.id)) {
          fd = w.dispatcher->GetDescriptor();
          events = PollEventsFor(w.dispatcher);
        }
      }
      // Poll skips negative descriptors. With its real number, a socket that has hung up would
      // make poll return at once on every pass.
      if (events == 0) fd = -1;
      // Pushed for skipped entries too, since the loop below relies on fds[i] and waited[i] being
      // the same dispatcher.
      fds.push_back(pollfd{fd, events, 0});
    }
    if (!waiting_) return true;  // a close handler woke us

    int count = poll(fds.data(), fds.size(), remaining);
    // An interrupted poll is no failure: the event loop below is skipped and the remaining time is
    // worked out anew.
    if (count < 0 && errno != EINTR) return false;
    if (count == 0) return true;

    for (size_t i = 0; count > 0 && i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Waited& w = waited[i];
      // A handler run for an earlier entry of this same pass may have removed this one.
      if (w.dispatcher != &signaler_ && !IsRegistered(w.dispatcher, w.id)) continue;
      if (w.dispatcher->IsEventDispatcher()) {
        w.dispatcher->OnPreEvent(kEventRead);
        w.dispatcher->OnEvent(kEventRead, 0);
        continue;
      }
      int error = 0;
      uint32_t events = Translate(w.dispatcher, fds[i].revents, &error);
      if (events == 0) continue;
      w.dispatcher->OnPreEvent(events);
      w.dispatcher->OnEvent(events, error);
    }

    if (!waiting_) return true;
    if (wait_ms != kForever) {
      // Counted from the start of the call, so several passes together keep to the limit: with
      // wait_ms 100 and 30 ms gone, the next poll gets 70.
      remaining = static_cast<int>(wait_ms - TimeDiff(Time(), start));
      if (remaining <= 0) return true;
    }
  }
}

}  // namespace arx::net
