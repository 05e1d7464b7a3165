// Typed signals: a signal keeps an ordered list of (receiver, callback) connections and calls
// them in connection order when raised. Receivers derive from SignalReceiver, which remembers
// the signals it is connected to, so destroying either end breaks the connection.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace arx::net {

// No locking: the signal is used on one thread only.
struct SingleThreaded {
  void lock() {}
  void unlock() {}
};

// Each signal owns its own lock, taken for connect, disconnect and emission. Recursive, so a
// receiver may connect or disconnect while the signal is being raised on the same thread.
struct LocalMultiThreaded {
  void lock() { mutex.lock(); }
  void unlock() { mutex.unlock(); }
  std::recursive_mutex mutex;
};

class SignalReceiver;

// The receiver's view of a signal: enough to break a connection from the receiver's side.
class SignalBase {
 public:
  virtual ~SignalBase() = default;
  virtual void DisconnectReceiver(SignalReceiver* receiver) = 0;
  // Called by a dying receiver: forget it without calling back into it.
  virtual void ReceiverDestroyed(SignalReceiver* receiver) = 0;
};

// Base of every object that receives signals; disconnects itself everywhere when destroyed.
class SignalReceiver {
 public:
  SignalReceiver() = default;
  SignalReceiver(const SignalReceiver&) = delete;
  SignalReceiver& operator=(const SignalReceiver&) = delete;
  virtual ~SignalReceiver() { DisconnectAllSignals(); }

  void DisconnectAllSignals() {
    std::set<SignalBase*> signals;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      signals.swap(signals_);
    }
    for (SignalBase* signal : signals) signal->ReceiverDestroyed(this);
  }

  // Bookkeeping called by signals.
  void SignalConnected(SignalBase* signal) {
    std::lock_guard<std::mutex> lock(mutex_);
    signals_.insert(signal);
  }
  void SignalDisconnected(SignalBase* signal) {
    std::lock_guard<std::mutex> lock(mutex_);
    signals_.erase(signal);
  }

 private:
  std::mutex mutex_;
  std::set<SignalBase*> signals_;
};

template <typename Policy, typename... Args>
class Signal : public SignalBase {
 public:
  Signal() : state_(std::make_shared<State>()) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  ~Signal() override {
    std::lock_guard<Policy> lock(state_->policy);
    state_->destroyed = true;
    for (Connection& c : state_->connections) {
      if (c.live) c.receiver->SignalDisconnected(this);
      c.live = false;
    }
    if (state_->emitting == 0) state_->connections.clear();
  }

  // Connects a member operation of a receiver.
  template <typename Receiver>
  void Connect(Receiver* receiver, void (Receiver::*method)(Args...)) {
    Connect(static_cast<SignalReceiver*>(receiver),
            [receiver, method](Args... args) { (receiver->*method)(args...); });
  }

  // Connects any callable; the connection lives as long as both the signal and the receiver.
  void Connect(SignalReceiver* receiver, std::function<void(Args...)> callback) {
    std::lock_guard<Policy> lock(state_->policy);
    state_->connections.push_back(Connection{receiver, std::move(callback), true});
    receiver->SignalConnected(this);
  }

  // Removes every connection of the receiver.
  void Disconnect(SignalReceiver* receiver) {
    std::lock_guard<Policy> lock(state_->policy);
    if (RemoveConnections(receiver)) receiver->SignalDisconnected(this);
  }

  void DisconnectAll() {
    std::lock_guard<Policy> lock(state_->policy);
    for (Connection& c : state_->connections) {
      if (c.live) c.receiver->SignalDisconnected(this);
      c.live = false;
    }
    Sweep();
  }

  bool HasConnections() {
    std::lock_guard<Policy> lock(state_->policy);
    for (const Connection& c : state_->connections) {
      if (c.live) return true;
    }
    return false;
  }

  // Calls every live connection in connection order. A receiver may disconnect itself or
  // others, connect new receivers (called from the next raise on) or destroy the signal's
  // owner while this runs.
  void Raise(Args... args) {
    std::shared_ptr<State> state = state_;  // outlives the signal if a receiver deletes it
    std::lock_guard<Policy> lock(state->policy);
    ++state->emitting;
    auto it = state->connections.begin();
    auto end = state->connections.end();
    if (it != end) --end;  // the last connection present when the raise began
    bool more = it != state->connections.end();
    while (more && !state->destroyed) {
      more = it != end;
      auto current = it++;
      if (current->live) current->callback(args...);
    }
    if (--state->emitting == 0) {
      if (state->destroyed) {
        state->connections.clear();
      } else {
        Sweep(*state);
      }
    }
  }
  void operator()(Args... args) { Raise(args...); }

  void DisconnectReceiver(SignalReceiver* receiver) override { Disconnect(receiver); }
  void ReceiverDestroyed(SignalReceiver* receiver) override {
    std::lock_guard<Policy> lock(state_->policy);
    RemoveConnections(receiver);
  }

 private:
  struct Connection {
    SignalReceiver* receiver;
    std::function<void(Args...)> callback;
    bool live;
  };
  struct State {
    Policy policy;
    std::list<Connection> connections;
    int emitting = 0;
    bool destroyed = false;
  };

  // Marks the receiver's connections dead; they are erased once no raise is running, so that
  // iterators held by a running raise stay valid. Returns whether any was found.
  bool RemoveConnections(SignalReceiver* receiver) {
    bool found = false;
    for (Connection& c : state_->connections) {
      if (c.live && c.receiver == receiver) {
        c.live = false;
        found = true;
      }
    }
    Sweep();
    return found;
  }
  void Sweep() { Sweep(*state_); }
  static void Sweep(State& state) {
    if (state.emitting != 0) return;
    state.connections.remove_if([](const Connection& c) { return !c.live; });
  }

  std::shared_ptr<State> state_;
};

template <typename Policy = SingleThreaded>
using Signal0 = Signal<Policy>;
template <typename A1, typename Policy = SingleThreaded>
using Signal1 = Signal<Policy, A1>;
template <typename A1, typename A2, typename Policy = SingleThreaded>
using Signal2 = Signal<Policy, A1, A2>;
template <typename A1, typename A2, typename A3, typename Policy = SingleThreaded>
using Signal3 = Signal<Policy, A1, A2, A3>;

}  // namespace arx::net
