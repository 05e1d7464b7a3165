/*
 * Turns poll results for a non-blocking socket into signals. Initialize registers the socket under
 * a fresh id, OnEvent raises the connect, read and write signals but only records a close, and
 * DeliverPendingClose reports that close once no unread data is left.
 */
#include "net/socket_dispatcher.h"

#include <fcntl.h>
#include <sys/socket.h>

#include "net/physical_socket_server.h"
#include "net/signaler.h"

namespace arx::net {

SocketDispatcher::SocketDispatcher(PhysicalSocketServer* server, int fd)
    : PhysicalSocket(server, fd) {
  if (fd_ >= 0) Initialize();
}

// OnEvent may be on the stack below this destructor; its copy of alive_ then reads false and it
// returns without touching members.
SocketDispatcher::~SocketDispatcher() {
  *alive_ = false;
  SocketDispatcher::Close();
}

bool SocketDispatcher::Create(int family, int type) {
  if (!PhysicalSocket::Create(family, type)) return false;
  return Initialize();
}

bool SocketDispatcher::Initialize() {
  int flags = fcntl(fd_, F_GETFL, 0);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    UpdateLastError();
    return false;
  }
  pending_close_ = false;
  close_delivered_ = false;
  id_ = NextRegistrationId();
  server_->Add(this);
  return true;
}

int SocketDispatcher::Close() {
  if (fd_ < 0 && resolver_ == nullptr) {
    state_ = CS_CLOSED;
    return 0;
  }
  // Deregistered while the handle is still open, since the system may reuse a closed descriptor
  // number at once.
  server_->Remove(this);
  pending_close_ = false;
  return PhysicalSocket::Close();
}

std::unique_ptr<Socket> SocketDispatcher::WrapAccepted(int fd) {
  auto socket = std::make_unique<SocketDispatcher>(server_, fd);
  if (socket->GetDescriptor() < 0) return nullptr;
  return socket;
}

void SocketDispatcher::OnPreEvent(uint32_t events) {
  if ((events & kEventConnect) && state_ == CS_CONNECTING) state_ = CS_CONNECTED;
}

void SocketDispatcher::OnEvent(uint32_t events, int error) {
  // Any handler may delete this socket or create its handle anew; stop, or deliver only
  // what still makes sense, when that happens.
  std::shared_ptr<bool> alive = alive_;
  // Creating the handle anew changes id_, so write and close events of the old handle are dropped.
  const uint64_t id = id_;
  if (events & kEventConnect) {
    // Cleared before raising, so that a handler's renewed request is not wiped out.
    requested_events_ &= ~kEventConnect;
    ConnectEvent.Raise(this);
    if (!*alive) return;
  }
  if (events & kEventAccept) {
    requested_events_ &= ~kEventAccept;
    ReadEvent.Raise(this);
    if (!*alive) return;
  }
  if (events & kEventRead) {
    requested_events_ &= ~kEventRead;
    ReadEvent.Raise(this);
    if (!*alive) return;
  }
  if ((events & kEventWrite) && id == id_) {
    requested_events_ &= ~kEventWrite;
    WriteEvent.Raise(this);
    if (!*alive) return;
  }
  if ((events & kEventClose) && id == id_ && fd_ >= 0 && !close_delivered_) {
    pending_close_ = true;
    close_error_ = error;
  }
}

bool SocketDispatcher::DeliverPendingClose() {
  if (!pending_close_ || fd_ < 0) return false;
  char byte;
  // Peeking leaves the byte queued: with 5 unread bytes it returns 1 and the close stays pending,
  // while end of stream (0) lets it through.
  ssize_t peeked = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked > 0) return false;  // data first
  pending_close_ = false;
  close_delivered_ = true;
  state_ = CS_CLOSED;
  requested_events_ = 0;
  SetError(close_error_);
  // Raised last, as a handler may delete this socket; no member is used afterwards.
  CloseEvent.Raise(this, close_error_);
  return true;
}

}  // namespace arx::net
