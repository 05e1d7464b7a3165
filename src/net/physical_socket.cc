/*
 * Carries out socket calls on one descriptor and keeps beside it the connection state, the last
 * error and the set of events it next wants to hear about. Connect goes straight to DoConnect for
 * a numeric address; a host name goes through a resolver first, and OnResolveResult then takes the
 * same path. Calls that would block add the matching bit to requested_events_. Close drops the
 * descriptor, the resolver, the state and the requested events, after which Connect is accepted
 * again.
 */
#include "net/physical_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/async_resolver.h"
#include "net/dispatcher.h"
#include "net/physical_socket_server.h"

namespace arx::net {

// Maps the errno values that mean "not yet" to the project's own codes, which callers test with
// IsBlockingError. Any other value passes through unchanged, so ECONNREFUSED stays ECONNREFUSED.
int TranslateErrno(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK) return kErrorWouldBlock;
  if (error == EINPROGRESS) return kErrorInProgress;
  if (error == EALREADY) return kErrorAlready;
  return error;
}

// A descriptor passed in counts as already connected. Its type is asked of the system, since no
// Create call recorded it; if that query fails, the socket is treated as a stream.
PhysicalSocket::PhysicalSocket(PhysicalSocketServer* server, int fd) : server_(server), fd_(fd) {
  if (fd_ >= 0) {
    state_ = CS_CONNECTED;
    int type = 0;
    socklen_t length = sizeof type;
    udp_ = getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
  }
}

// The qualified name states that this class's Close runs: during destruction the overrides of
// derived classes are no longer reachable.
PhysicalSocket::~PhysicalSocket() { PhysicalSocket::Close(); }

bool PhysicalSocket::Create(int family, int type) {
  Close();
  fd_ = ::socket(family, type | SOCK_CLOEXEC, 0);
  UpdateLastError();
  udp_ = type == SOCK_DGRAM;
  // Close has just emptied the set. A datagram socket needs no connection, so it asks for read and
  // write at once, while a stream waits for DoConnect or Listen.
  if (udp_) requested_events_ = kEventRead | kEventWrite;
  return fd_ >= 0;
}

// A successful call does not reset errno, so the recorded value means something only after a
// failure. Callers here look at the call's result before they trust GetError.
void PhysicalSocket::UpdateLastError() { SetError(TranslateErrno(errno)); }

int PhysicalSocket::GetError() const {
  std::lock_guard<std::mutex> lock(error_mutex_);
  return error_;
}

void PhysicalSocket::SetError(int error) {
  std::lock_guard<std::mutex> lock(error_mutex_);
  error_ = error;
}

// Without a descriptor, or when the system call fails, the result is a default-constructed address
// and the recorded error is left alone.
SocketAddress PhysicalSocket::LocalAddress() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  SocketAddress address;
  if (fd_ >= 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
    SocketAddress::FromSockAddr(reinterpret_cast<sockaddr*>(&storage), length, &address);
  }
  return address;
}

SocketAddress PhysicalSocket::RemoteAddress() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  SocketAddress address;
  if (fd_ >= 0 && getpeername(fd_, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
    SocketAddress::FromSockAddr(reinterpret_cast<sockaddr*>(&storage), length, &address);
  }
  return address;
}

int PhysicalSocket::Bind(const SocketAddress& address) {
  sockaddr_storage storage;
  socklen_t length = address.ToSockAddrStorage(&storage);
  // A length of zero means the address has no form the system call can take, so bind is not
  // attempted.
  if (length == 0) {
    SetError(EAFNOSUPPORT);
    return -1;
  }
  int result = ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length);
  UpdateLastError();
  return result;
}

int PhysicalSocket::Connect(const SocketAddress& address) {
  if (state_ != CS_CLOSED) {
    SetError(kErrorAlready);
    return -1;
  }
  if (address.IsUnresolved()) {
    auto* resolver = new AsyncResolver;
    // The handler is attached and resolver_ is set before Start, so a result can't arrive unheard
    // or be taken for a stale one.
    resolver->Done.Connect(this, &PhysicalSocket::OnResolveResult);
    resolver_ = resolver;
    resolver->Start(address);
    // Set while no connect call has been made yet, so that a second Connect during the lookup
    // fails with kErrorAlready.
    state_ = CS_CONNECTING;
    return 0;
  }
  return DoConnect(address);
}

int PhysicalSocket::DoConnect(const SocketAddress& address) {
  // An address without a family is treated as IPv4. This matters only when the socket is created
  // here; an existing descriptor keeps the family it was created with.
  int family = address.family() == AF_UNSPEC ? AF_INET : address.family();
  if (fd_ < 0 && !Create(family, SOCK_STREAM)) return -1;
  sockaddr_storage storage;
  socklen_t length = address.ToSockAddrStorage(&storage);
  if (length == 0) {
    SetError(EAFNOSUPPORT);
    return -1;
  }
  int result = ::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length);
  UpdateLastError();
  if (result == 0) {
    state_ = CS_CONNECTED;
  } else if (IsBlockingError(GetError())) {
    state_ = CS_CONNECTING;
    // The outcome of a connect in progress arrives later as an event: kEventConnect on success,
    // kEventClose with the error on failure.
    requested_events_ |= kEventConnect;
  } else {
    return -1;
  }
  // Read and write can be requested before the connection is up, because the poll loop reports
  // only the connection's outcome while kEventConnect is requested.
  requested_events_ |= kEventRead | kEventWrite;
  return 0;
}

void PhysicalSocket::OnResolveResult(AsyncResolverInterface* resolver) {
  // A result from a resolver that this socket no longer holds is ignored.
  if (resolver != resolver_) return;
  int error = resolver->GetError();
  SocketAddress address;
  // Only an IPv4 result is accepted: a lookup that succeeds with IPv6 addresses alone becomes
  // EAI_NONAME.
  if (error == 0 && !resolver->GetResolvedAddress(AF_INET, &address)) error = EAI_NONAME;
  if (error == 0) {
    // Connect only accepts a closed socket; the state said connecting while resolving.
    state_ = CS_CLOSED;
    if (DoConnect(address) < 0) error = GetError();
  }
  if (error != 0) {
    Close();  // also releases the resolver
    // Must follow Close, which records the errno of its own system call and would overwrite the
    // reason for the failure. The event comes last, and nothing of this object is touched after
    // it.
    SetError(error);
    CloseEvent.Raise(this, error);
    return;
  }
  resolver_->Destroy(false);
  resolver_ = nullptr;
}

ssize_t PhysicalSocket::Send(const void* data, size_t length) {
  if (fd_ < 0) {
    SetError(EBADF);
    return -1;
  }
  // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a SIGPIPE
  // that could end the process.
  ssize_t sent = ::send(fd_, data, length, MSG_NOSIGNAL);
  UpdateLastError();
  if (sent < 0 && IsBlockingError(GetError())) requested_events_ |= kEventWrite;
  return sent;
}

ssize_t PhysicalSocket::SendTo(const void* data, size_t length, const SocketAddress& address) {
  sockaddr_storage storage;
  socklen_t address_length = address.ToSockAddrStorage(&storage);
  if (fd_ < 0 || address_length == 0) {
    SetError(fd_ < 0 ? EBADF : EAFNOSUPPORT);
    return -1;
  }
  ssize_t sent = ::sendto(fd_, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&storage),
                          address_length);
  UpdateLastError();
  if (sent < 0 && IsBlockingError(GetError())) requested_events_ |= kEventWrite;
  return sent;
}

ssize_t PhysicalSocket::Recv(void* buffer, size_t length) {
  if (fd_ < 0) {
    SetError(EBADF);
    return -1;
  }
  ssize_t received = ::recv(fd_, buffer, length, 0);
  // Zero bytes mean the end of the stream only if some were asked for; a request of length zero
  // rightly returns 0.
  if (received == 0 && length != 0) {
    SetError(kErrorWouldBlock);
    requested_events_ |= kEventRead;
    return -1;
  }
  UpdateLastError();
  if (received >= 0 || IsBlockingError(GetError())) requested_events_ |= kEventRead;
  return received;
}

// Unlike Recv, a result of 0 is passed on as it is, since a datagram may be empty. The sender's
// address is filled in only on success and only when `out` is given.
ssize_t PhysicalSocket::RecvFrom(void* buffer, size_t length, SocketAddress* out) {
  if (fd_ < 0) {
    SetError(EBADF);
    return -1;
  }
  sockaddr_storage storage{};
  socklen_t address_length = sizeof storage;
  ssize_t received =
      ::recvfrom(fd_, buffer, length, 0, reinterpret_cast<sockaddr*>(&storage), &address_length);
  UpdateLastError();
  if (received >= 0 && out != nullptr) {
    SocketAddress::FromSockAddr(reinterpret_cast<sockaddr*>(&storage), address_length, out);
  }
  if (received >= 0 || IsBlockingError(GetError())) requested_events_ |= kEventRead;
  return received;
}

int PhysicalSocket::Listen(int backlog) {
  int result = ::listen(fd_, backlog);
  UpdateLastError();
  if (result == 0) {
    // There is no separate listening state. Being anything but CS_CLOSED also makes Connect refuse
    // a listening socket.
    state_ = CS_CONNECTING;
    requested_events_ |= kEventAccept;
  }
  return result;
}

std::unique_ptr<Socket> PhysicalSocket::Accept(SocketAddress* out) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
  UpdateLastError();
  // Asked for again even when accept fails, so that one failed attempt does not stop later
  // connections from being reported.
  requested_events_ |= kEventAccept;
  if (fd < 0) return nullptr;
  if (out != nullptr)
    SocketAddress::FromSockAddr(reinterpret_cast<sockaddr*>(&storage), length, out);
  return WrapAccepted(fd);
}

std::unique_ptr<Socket> PhysicalSocket::WrapAccepted(int fd) {
  return std::make_unique<PhysicalSocket>(server_, fd);
}

// May be called repeatedly: without a descriptor it still releases a running lookup and resets the
// state, then returns 0.
int PhysicalSocket::Close() {
  if (resolver_ != nullptr) {
    resolver_->Destroy(false);
    resolver_ = nullptr;
  }
  state_ = CS_CLOSED;
  requested_events_ = 0;
  if (fd_ < 0) return 0;
  int result = ::close(fd_);
  UpdateLastError();
  // Forgotten even when close reports an error, so the same number is never closed twice; the
  // system may already have given it to another file.
  fd_ = -1;
  return result;
}

// IP_MTU is known only for a connected socket, as it belongs to the route to the peer. On failure
// `*mtu` is not written.
int PhysicalSocket::EstimateMtu(uint16_t* mtu) {
  int value = 0;
  socklen_t length = sizeof value;
  if (fd_ < 0 || getsockopt(fd_, IPPROTO_IP, IP_MTU, &value, &length) != 0) {
    UpdateLastError();
    return -1;
  }
  *mtu = static_cast<uint16_t>(value);
  return 0;
}

namespace {

// The level and name of each option for setsockopt.
struct OptionName {
  Socket::Option option;
  int level;
  int name;
};
constexpr OptionName kOptionNames[] = {
    {Socket::OPT_DONTFRAGMENT, IPPROTO_IP, IP_MTU_DISCOVER},
    {Socket::OPT_RCVBUF, SOL_SOCKET, SO_RCVBUF},
    {Socket::OPT_SNDBUF, SOL_SOCKET, SO_SNDBUF},
    {Socket::OPT_NODELAY, IPPROTO_TCP, TCP_NODELAY},
    {Socket::OPT_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE},
    {Socket::OPT_KEEPIDLE, IPPROTO_TCP, TCP_KEEPIDLE},
    {Socket::OPT_KEEPINTVL, IPPROTO_TCP, TCP_KEEPINTVL},
    {Socket::OPT_KEEPCNT, IPPROTO_TCP, TCP_KEEPCNT},
    {Socket::OPT_USER_TIMEOUT, IPPROTO_TCP, TCP_USER_TIMEOUT},
};

// Leaves both outputs untouched and returns false for an option missing from the table.
bool TranslateOption(Socket::Option option, int* level, int* name) {
  for (const OptionName& entry : kOptionNames) {
    if (entry.option == option) {
      *level = entry.level;
      *name = entry.name;
      return true;
    }
  }
  return false;
}

}  // namespace

int PhysicalSocket::GetOption(Option option, int* value) {
  int level, name;
  if (!TranslateOption(option, &level, &name)) return -1;
  socklen_t length = sizeof *value;
  int result = getsockopt(fd_, level, name, value, &length);
  // The system holds a discovery mode, not a flag. Every mode except IP_PMTUDISC_DONT reads as 1,
  // so a mode that SetOption never sets also counts as on.
  if (result == 0 && option == OPT_DONTFRAGMENT) *value = *value != IP_PMTUDISC_DONT ? 1 : 0;
  return result;
}

int PhysicalSocket::SetOption(Option option, int value) {
  int level, name;
  if (!TranslateOption(option, &level, &name)) return -1;
  // The reverse mapping: 1, or any other non-zero value, becomes IP_PMTUDISC_DO, and 0 becomes
  // IP_PMTUDISC_DONT.
  if (option == OPT_DONTFRAGMENT) value = value != 0 ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  return setsockopt(fd_, level, name, &value, sizeof value);
}

}  // namespace arx::net
