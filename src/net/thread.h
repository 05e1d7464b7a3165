// A thread that runs a message queue, with synchronous calls between threads.
#pragma once

#include <sys/types.h>
#include <atomic>

#include <list>
#include <string>
#include <thread>

#include "net/message_queue.h"

namespace arx::net {

class Thread;

// Work that a started thread runs instead of its own message loop.
class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual void Run(Thread* thread) = 0;
};

enum ThreadPriority : int {
  kPriorityIdle = -1,
  kPriorityNormal = 0,
  kPriorityAboveNormal = 1,
  kPriorityHigh = 2,
};

class Thread : public MessageQueue {
 public:
  // Waits on `server` (not owned) or, when null, on a socket server of its own.
  explicit Thread(SocketServer* server = nullptr);
  // Stops and joins the thread, then discards pending messages and releases pending senders.
  ~Thread() override;

  // The calling thread's current Thread (see ThreadManager); null when it has none.
  static Thread* Current();

  // Also removes matching pending synchronous sends and releases their senders.
  void Clear(MessageHandler* handler, uint32_t id = kMessageIdAny,
             MessageList* removed = nullptr) override;
  // Runs the synchronous sends waiting for this thread.
  void ReceiveSends() override;

  // Quit, then wait for the operating-system thread to end.
  virtual void Stop();
  // Processes messages until the thread quits.
  virtual void Run();
  // Runs the handler on this thread and returns when it has run. Runs at once when called on
  // this thread; ignored while the thread is quitting.
  virtual void Send(MessageHandler* handler, uint32_t id = 0,
                    std::unique_ptr<MessageData> data = nullptr);

  // Starts the operating-system thread, which runs `runnable` or, when null, Run. Fails for a
  // wrapped thread, one already running, or when the thread cannot be created.
  bool Start(Runnable* runnable = nullptr);
  // Waits for the operating-system thread to end.
  void Join();

  // Only before Start; appends " 0x<address>" of `object` when it is not null.
  bool SetName(const std::string& name, const void* object);
  const std::string& name() const { return name_; }
  // Before Start the priority is applied when the thread starts; afterwards at once.
  bool SetPriority(int priority);
  int priority() const { return priority_; }

  // Dispatches messages for `wait_ms` (kForever: until quitting). True unless the wait failed
  // while the queue was not quitting.
  bool ProcessMessages(int wait_ms);

  bool IsCurrent() const;
  bool IsRunning() const { return running_; }
  // False for a Thread object that wraps an existing operating-system thread.
  bool IsOwned() const { return owned_; }

 protected:
  // Makes this object stand for the calling operating-system thread, which it does not own.
  void WrapCurrentThread();
  void UnwrapCurrentThread();

 private:
  struct PendingSend {
    Thread* sender = nullptr;
    Message message;
    bool* ready = nullptr;  // the sender's flag, set under this thread's lock
  };

  void ThreadMain(Runnable* runnable);

  std::list<PendingSend> sends_;  // guarded by mutex_
  std::string name_;
  std::atomic<int> priority_{kPriorityNormal};
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<std::thread::id> id_{};
  std::atomic<pid_t> tid_{0};
  bool owned_ = true;
};

}  // namespace arx::net
