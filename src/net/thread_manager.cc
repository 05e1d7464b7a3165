#include "net/thread_manager.h"

#include "net/auto_thread.h"

namespace arx::net {
namespace {

thread_local Thread* current_thread = nullptr;

}  // namespace

ThreadManager* ThreadManager::Instance() {
  static ThreadManager* instance = [] {
    auto* manager = new ThreadManager;
    // The wrapper registers itself as the creating thread's current Thread.
    new AutoThread;
    return manager;
  }();
  return instance;
}

Thread* ThreadManager::CurrentThread() { return current_thread; }

void ThreadManager::SetCurrent(Thread* thread) { current_thread = thread; }

}  // namespace arx::net
