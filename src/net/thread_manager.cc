#include "net/thread_manager.h"

#include <mutex>

#include "net/auto_thread.h"

namespace arx::net {
namespace {

thread_local Thread* current_thread = nullptr;

std::mutex g_instance_mutex;
ThreadManager* g_instance = nullptr;
AutoThread* g_creator_wrapper = nullptr;

// The manager and the wrapper of the thread that made it live until the program ends or the
// library that holds them unloads (a plugin's host may unload it long before the process
// ends); every thread that used them has ended by then.
struct Reaper {
  ~Reaper() {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    delete g_creator_wrapper;
    g_creator_wrapper = nullptr;
    delete g_instance;
    g_instance = nullptr;
  }
} g_reaper;

}  // namespace

ThreadManager* ThreadManager::Instance() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  if (g_instance == nullptr) {
    g_instance = new ThreadManager;
    // The wrapper registers itself as the creating thread's current Thread.
    g_creator_wrapper = new AutoThread;
  }
  return g_instance;
}

Thread* ThreadManager::CurrentThread() { return current_thread; }

void ThreadManager::SetCurrent(Thread* thread) { current_thread = thread; }

}  // namespace arx::net
