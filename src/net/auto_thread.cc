#include "net/auto_thread.h"

#include "net/thread_manager.h"

namespace arx::net {

AutoThread::AutoThread(SocketServer* server) : Thread(server) {
  // Not through Thread::Current, which creates the manager: its own wrapper is built here.
  if (ThreadManager::CurrentThread() == nullptr) WrapCurrentThread();
}

AutoThread::~AutoThread() { UnwrapCurrentThread(); }

}  // namespace arx::net
