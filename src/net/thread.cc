/*
 * Runs a message loop on an operating-system thread, either started here or wrapped around the
 * calling one. ThreadMain stores the ids and makes the object current before it runs the loop.
 * Send hands a message to another thread and blocks: the target's ReceiveSends dispatches it, sets
 * a flag under the target's mutex_ and wakes the sender. Stop asks the loop to quit and joins it.
 */
#include "net/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "net/auto_thread.h"
#include "net/message_handler.h"
#include "net/thread_manager.h"
#include "net/time.h"

namespace arx::net {
namespace {

std::string NameWithAddress(const std::string& name, const void* object) {
  if (object == nullptr) return name;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, " 0x%p", object);
  return name + buffer;
}

// Best effort: raising a thread above normal needs privileges the process may lack, which
// must not keep the thread from running.
void ApplyPriorityTo(pid_t tid, int priority) {
  // Both policies used here require a static priority of 0.
  sched_param param{};
  if (priority == kPriorityIdle) {
    sched_setscheduler(tid, SCHED_IDLE, &param);
    return;
  }
  sched_setscheduler(tid, SCHED_OTHER, &param);
  // A lower nice value gets more processor time: priority 1 becomes -5.
  setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -5 * priority);
}

}  // namespace

Thread::Thread(SocketServer* server)
    : MessageQueue(server), name_(NameWithAddress("Thread", this)) {}

Thread::~Thread() {
  // A subclass that overrides Run must stop the thread in its own destructor, because its override
  // is gone by the time this one runs.
  Stop();
  UnwrapCurrentThread();
  Clear(nullptr);
  DoDestroy();
}

Thread* Thread::Current() {
  ThreadManager::Instance();
  return ThreadManager::CurrentThread();
}

void Thread::WrapCurrentThread() {
  // Makes Start refuse and Join return at once, as this object did not create the thread.
  owned_ = false;
  id_ = std::this_thread::get_id();
  tid_ = gettid();
  ThreadManager::SetCurrent(this);
}

void Thread::UnwrapCurrentThread() {
  if (!owned_ && ThreadManager::CurrentThread() == this) ThreadManager::SetCurrent(nullptr);
}

bool Thread::IsCurrent() const { return id_.load() == std::this_thread::get_id(); }

bool Thread::SetName(const std::string& name, const void* object) {
  if (running_) return false;
  name_ = NameWithAddress(name, object);
  return true;
}

bool Thread::SetPriority(int priority) {
  if (priority < kPriorityIdle || priority > kPriorityHigh) return false;
  priority_ = priority;
  // Before tid_ is known the value is only stored, and ThreadMain applies it.
  if (running_ && tid_ != 0) ApplyPriorityTo(tid_, priority);
  return true;
}

bool Thread::Start(Runnable* runnable) {
  if (!owned_ || running_) return false;
  Restart();
  ThreadManager::Instance();
  // Set before the thread exists because its code may run at once. A loop that ended by itself
  // leaves it set, so Join must come before the next Start.
  running_ = true;
  try {
    thread_ = std::thread(&Thread::ThreadMain, this, runnable);
  } catch (const std::system_error&) {
    running_ = false;
    return false;
  }
  id_ = thread_.get_id();
  return true;
}

void Thread::ThreadMain(Runnable* runnable) {
  id_ = std::this_thread::get_id();
  tid_ = gettid();
  ThreadManager::SetCurrent(this);
  // The kernel keeps at most 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  if (priority_ != kPriorityNormal) ApplyPriorityTo(tid_, priority_);
  if (runnable != nullptr) {
    runnable->Run(this);
  } else {
    Run();
  }
  ThreadManager::SetCurrent(nullptr);
}

void Thread::Join() {
  if (!owned_ || !running_ || !thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) return;  // joining itself would hang
  thread_.join();
  id_ = std::thread::id();
  tid_ = 0;
  running_ = false;
}

void Thread::Stop() {
  Quit();
  Join();
}

void Thread::Run() { ProcessMessages(kForever); }

bool Thread::ProcessMessages(int wait_ms) {
  const uint64_t end = Time() + (wait_ms == kForever ? 0 : wait_ms);
  int next = wait_ms;
  while (true) {
    Message message;
    // False means a timeout or a quit, told apart by IsQuitting.
    if (!Get(&message, next)) return !IsQuitting();
    Dispatch(&message);
    if (wait_ms != kForever) {
      int64_t left = TimeDiff(end, Time());
      if (left <= 0) return true;
      // With 100 ms given and 30 used up, the next Get waits at most 70.
      next = static_cast<int>(left);
    }
  }
}

void Thread::Send(MessageHandler* handler, uint32_t id, std::unique_ptr<MessageData> data) {
  if (IsQuitting()) return;
  Message message;
  message.handler = handler;
  message.id = id;
  message.data = std::move(data);
  if (IsCurrent()) {
    if (handler != nullptr) handler->OnMessage(&message);
    return;
  }

  // The sender waits on a Thread of its own operating-system thread. One that has none (or
  // whose current Thread stands for another thread) gets a temporary one for this call.
  Thread* current = Current();
  std::unique_ptr<Thread> temporary;
  if (current == nullptr) {
    temporary = std::make_unique<AutoThread>();
    current = temporary.get();
  } else if (!current->IsCurrent()) {
    temporary = std::make_unique<Thread>();
    current = temporary.get();
  }

  bool ready = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag lives in this stack frame, so Send must not return until it has been set under
    // mutex_.
    sends_.push_back(PendingSend{current, std::move(message), &ready});
  }
  socketserver()->WakeUp();

  bool waited = false;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ready) break;
    }
    // Serving sends aimed at us while we wait keeps two threads sending to each other going.
    current->ReceiveSends();
    {
      // The flag may have been set while ReceiveSends ran; a second look avoids a needless wait.
      std::lock_guard<std::mutex> lock(mutex_);
      if (ready) break;
    }
    // Waits without I/O, so no socket handler runs inside Send.
    current->socketserver()->Wait(kForever, false);
    waited = true;
  }
  // Our wait may have swallowed a wake-up meant for the sender's own message loop.
  if (waited) current->socketserver()->WakeUp();
}

void Thread::ReceiveSends() {
  while (true) {
    PendingSend send;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (sends_.empty()) return;
      send = std::move(sends_.front());
      sends_.pop_front();
    }
    // Dispatched without the lock, so that the handler may itself call Send or Clear on this
    // object.
    Dispatch(&send.message);
    send.message.data.reset();  // gone before the sender goes on
    std::lock_guard<std::mutex> lock(mutex_);
    *send.ready = true;
    // Woken while the lock is held: the sender cannot see the flag and destroy a temporary Thread
    // until this is done.
    send.sender->socketserver()->WakeUp();
  }
}

void Thread::Clear(MessageHandler* handler, uint32_t id, MessageList* removed) {
  // Declared before the lock, so discarded messages are destroyed after it is released.
  MessageList discarded;
  MessageList* out = removed != nullptr ? removed : &discarded;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = sends_.begin(); it != sends_.end();) {
    // Removing a pending send releases its blocked sender although the handler never ran.
    if (Matches(it->message, handler, id)) {
      *it->ready = true;
      it->sender->socketserver()->WakeUp();
      out->push_back(std::move(it->message));
      it = sends_.erase(it);
    } else {
      ++it;
    }
  }
  ExtractLocked(handler, id, out);
}

}  // namespace arx::net
