#include "net/auto_thread.h"

#include "net/thread_manager.h"

namespace arx::net {

AutoThread::AutoThread(SocketServer* server) : Thread(server) {
  // Not through Thread::Current, which creates the manager: its own wrapper is built here.
  if (ThreadManager::CurrentThread() == nullptr) WrapCurrentThread();
}

// Leaves the queue manager before the base destructors run: a handler destroyed on another
// thread clears every registered queue through its virtual Clear, which must not meet this
// object while its type is being torn down.
AutoThread::~AutoThread() {
  UnwrapCurrentThread();
  Clear(nullptr);
  DoDestroy();
}

}  // namespace arx::net
