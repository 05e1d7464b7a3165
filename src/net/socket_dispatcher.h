// An asynchronous socket registered with its thread's socket server.
#pragma once

#include <memory>

#include "net/dispatcher.h"
#include "net/physical_socket.h"

namespace arx::net {

class SocketDispatcher : public Dispatcher, public PhysicalSocket {
 public:
  explicit SocketDispatcher(PhysicalSocketServer* server, int fd = -1);
  ~SocketDispatcher() override;

  // Creates the socket in non-blocking mode and registers it under a new id.
  bool Create(int family, int type) override;
  int Close() override;

  int GetDescriptor() override { return fd_; }
  uint32_t GetRequestedEvents() override { return requested_events_; }
  void OnPreEvent(uint32_t events) override;
  void OnEvent(uint32_t events, int error) override;
  bool DeliverPendingClose() override;
  // Also true once the close has been delivered: the socket is not waited on any more.
  bool HasPendingClose() override { return pending_close_ || close_delivered_; }
  uint64_t registration_id() const override { return id_; }

 protected:
  std::unique_ptr<Socket> WrapAccepted(int fd) override;

 private:
  bool Initialize();

  uint64_t id_ = 0;
  bool pending_close_ = false;
  bool close_delivered_ = false;
  int close_error_ = 0;
  // Cleared on destruction so that event delivery notices a handler deleting the socket.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace arx::net
