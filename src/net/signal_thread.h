// Runs one piece of blocking work on a worker thread and reports back on the thread that
// started it.
#pragma once

#include <mutex>

#include "net/message_handler.h"
#include "net/signal.h"
#include "net/thread.h"

namespace arx::net {

// Owns itself: create with new, then Start; release with Destroy. The object deletes itself
// once it has been destroyed and the work, if any, has finished.
class SignalThread : public SignalReceiver, public MessageHandler {
 public:
  SignalThread();

  void Start();
  // Stops caring about the work. With `wait`, returns only after the worker has stopped (the
  // work is then not reported); without, the object goes away once the work is done.
  void Destroy(bool wait);

  // Raised on the starting thread when the work is done.
  Signal1<SignalThread*> WorkDone;

 protected:
  ~SignalThread() override;

  virtual void OnWorkStart() {}
  // Runs on the worker thread; must not touch objects of the starting thread.
  virtual void DoWork() = 0;
  virtual void OnWorkStop() {}
  // Runs on the starting thread before WorkDone.
  virtual void OnWorkDone() {}

  void OnMessage(Message* message) override;

  // The worker, e.g. to look at IsQuitting from DoWork.
  Thread* worker() { return &worker_; }

 private:
  enum State { kInit, kRunning, kReleasing, kComplete, kStopping };

  class Worker : public Thread {
   public:
    explicit Worker(SignalThread* parent) : parent_(parent) {}
    ~Worker() override { Stop(); }
    void Run() override { parent_->Run(); }

   private:
    SignalThread* parent_;
  };

  // Holds a reference for the duration of a public operation.
  class Scope {
   public:
    explicit Scope(SignalThread* thread);
    ~Scope();

   private:
    SignalThread* thread_;
  };

  void Run();
  void OnMainThreadDestroyed();
  void AddRef();
  void Release();

  Thread* main_;  // guarded by mutex_
  Worker worker_;
  std::recursive_mutex mutex_;
  State state_ = kInit;
  int refcount_ = 1;
};

}  // namespace arx::net
