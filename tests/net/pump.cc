/*
 * Lets a test wait for socket events by running its own thread's message loop, and records those
 * events in plain fields. Attach has to come before Connect on the socket, or early events go
 * unrecorded.
 */
#include "pump.h"

#include <chrono>

#include "net/thread.h"

namespace arx::net::testing {

bool PumpUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Thread::Current()->ProcessMessages(10);
  }
  return true;
}

void SocketRecorder::Attach(AsyncSocket* socket) {
  socket->ConnectEvent.Connect(this, &SocketRecorder::OnConnect);
  socket->ReadEvent.Connect(this, &SocketRecorder::OnRead);
  socket->CloseEvent.Connect(this, &SocketRecorder::OnClose);
}

void SocketRecorder::OnConnect(AsyncSocket*) {
  connected = true;
  ++connects;
}

void SocketRecorder::OnRead(AsyncSocket* socket) {
  char buffer[4096];
  ssize_t n;
  while ((n = socket->Recv(buffer, sizeof buffer)) > 0) data.append(buffer, n);
}

void SocketRecorder::OnClose(AsyncSocket*, int error) {
  closed = true;
  ++closes;
  close_error = error;
  data_at_close = data.size();
  // Runs last because the callback may delete the socket; the fields above are already final by
  // then.
  if (on_close) on_close();
}

}  // namespace arx::net::testing
