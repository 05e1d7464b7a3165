#include "net/signal_thread.h"

namespace arx::net {

SignalThread::Scope::Scope(SignalThread* thread) : thread_(thread) { thread_->AddRef(); }
SignalThread::Scope::~Scope() { thread_->Release(); }

SignalThread::SignalThread() : main_(Thread::Current()), worker_(this) {
  if (main_ != nullptr) {
    main_->QueueDestroyed.Connect(this, &SignalThread::OnMainThreadDestroyed);
  }
  worker_.SetName("SignalThread", this);
}

SignalThread::~SignalThread() {
  // The worker may still be on its way out after posting its last message; it must be gone
  // before the lock it uses is.
  worker_.Stop();
}

void SignalThread::AddRef() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++refcount_;
}

void SignalThread::Release() {
  bool last;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    last = --refcount_ == 0;
  }
  if (last) delete this;
}

void SignalThread::OnMainThreadDestroyed() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  main_ = nullptr;
}

void SignalThread::Start() {
  Scope scope(this);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (state_ == kInit || state_ == kComplete) {
    state_ = kRunning;
    OnWorkStart();
    worker_.Start();
  }
}

void SignalThread::Destroy(bool wait) {
  Scope scope(this);
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  if (state_ == kInit || state_ == kComplete) {
    --refcount_;  // the initial reference; the scope still holds one
    return;
  }
  if (state_ == kRunning || state_ == kReleasing) {
    state_ = kStopping;
    // The worker may be blocked in its work; it is asked to quit and, when waiting, joined
    // outside the lock so that it can still take the lock on its way out.
    worker_.Quit();
    OnWorkStop();
    if (wait) {
      lock.unlock();
      worker_.Stop();
      lock.lock();
      --refcount_;
    }
  }
}

void SignalThread::Run() {
  DoWork();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (main_ != nullptr) main_->Post(this, 0);
}

void SignalThread::OnMessage(Message* message) {
  if (message->id != 0) return;
  Scope scope(this);
  bool release = false;
  bool stopping;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    OnWorkDone();
    if (state_ == kRunning) {
      state_ = kComplete;
    } else {
      release = true;
    }
    stopping = state_ == kStopping;
  }
  if (!stopping) {
    worker_.Stop();
    WorkDone.Raise(this);
  }
  if (release) Release();
}

}  // namespace arx::net
