// The current Thread of each operating-system thread.
#pragma once

namespace arx::net {

class Thread;

class ThreadManager {
 public:
  // Created on first use; it then wraps the creating thread in a Thread object that lives
  // for the rest of the process.
  static ThreadManager* Instance();

  // The calling thread's current Thread, null when it has none.
  static Thread* CurrentThread();
  // Installs any Thread (or null) as the calling thread's current one.
  static void SetCurrent(Thread* thread);

 private:
  ThreadManager() = default;
};

}  // namespace arx::net
