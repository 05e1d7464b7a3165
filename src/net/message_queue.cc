/*
 * Keeps two stores of messages behind one mutex, a list of ready ones and a heap of timed ones,
 * and sleeps on a socket server when neither has work. Posting adds to a store and then wakes the
 * server; Get moves due timed messages to the ready list, hands out its front or waits for the
 * next trigger. Peek parks one message in a slot that Get empties first. Quit stops new posts and
 * ends the waiting, but messages already due are still handed out.
 */
#include "net/message_queue.h"

#include <algorithm>
#include <climits>

#include "net/message_handler.h"
#include "net/message_queue_manager.h"
#include "net/physical_socket_server.h"
#include "net/time.h"

namespace arx::net {
namespace {

// Heap order: the earliest trigger time on top, ties by posting order.
bool Later(const DelayedMessage& a, const DelayedMessage& b) {
  // The standard heap functions keep the greatest element in front, so the comparison is reversed:
  // of sequences 4 and 5 due at the same time, 4 comes out first.
  if (a.trigger_time != b.trigger_time) return a.trigger_time > b.trigger_time;
  return a.sequence > b.sequence;
}

// Overdue times turn into 0: a trigger 5 ms in the past gives -5, hence no wait.
int ClampMs(int64_t ms) { return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX)); }

}  // namespace

MessageQueue::MessageQueue(SocketServer* server) : server_(server) {
  if (server_ == nullptr) {
    owned_server_ = std::make_unique<PhysicalSocketServer>();
    server_ = owned_server_.get();
  }
  server_->SetMessageQueue(this);
  MessageQueueManager::Add(this);
}

MessageQueue::~MessageQueue() { DoDestroy(); }

void MessageQueue::DoDestroy() {
  // AutoThread's destructor calls this before the base destructor does, so the second call must do
  // nothing.
  if (destroyed_) return;
  destroyed_ = true;
  QueueDestroyed.Raise();
  MessageQueueManager::Remove(this);
  // Declared outside the locked block so that payload destructors run without mutex_, which they
  // would need in order to post or clear.
  MessageList removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ExtractLocked(nullptr, kMessageIdAny, &removed);
  }
  if (server_ != nullptr) server_->SetMessageQueue(nullptr);
}

void MessageQueue::Quit() {
  // Set before the wake-up, so that a Get roused by it sees the flag.
  stopping_ = true;
  server_->WakeUp();
}

bool MessageQueue::IsQuitting() { return stopping_; }

void MessageQueue::Restart() { stopping_ = false; }

bool MessageQueue::Get(Message* message, int wait_ms, bool process_io) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peeked_) {
      *message = std::move(peeked_message_);
      peeked_ = false;
      return true;
    }
  }
  const uint64_t start = Time();
  int remaining = wait_ms;
  while (true) {
    ReceiveSends();
    int delay_next = kForever;
    std::unique_ptr<MessageData> disposed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const uint64_t now = Time();
      // Due messages join behind those already ready, in trigger order.
      while (!delayed_.empty() && delayed_.front().trigger_time <= now) {
        std::pop_heap(delayed_.begin(), delayed_.end(), Later);
        ready_.push_back(std::move(delayed_.back().message));
        delayed_.pop_back();
      }
      if (!delayed_.empty()) delay_next = ClampMs(TimeDiff(delayed_.front().trigger_time, now));
      if (!ready_.empty()) {
        Message next = std::move(ready_.front());
        ready_.pop_front();
        if (next.id != kMessageIdDispose) {
          *message = std::move(next);
          return true;
        }
        disposed = std::move(next.data);
      }
    }
    if (disposed) continue;  // deleted outside the lock; look again at once
    // Tested only after the ready list, so quitting does not hold back messages that are already
    // due.
    if (stopping_) return false;

    int wait = delay_next;
    // kForever is a marker, not a length, so it must not enter the minimum; with 200 ms to the
    // next trigger and 50 left, the wait is 50.
    if (remaining != kForever) wait = wait == kForever ? remaining : std::min(wait, remaining);
    if (!server_->Wait(wait, process_io)) return false;
    if (wait_ms != kForever) {
      // Measured from the start, so early wake-ups do not stretch the limit: of 100 ms with 30
      // gone, 70 remain.
      remaining = ClampMs(wait_ms - TimeDiff(Time(), start));
      if (remaining <= 0) return false;
    }
  }
}

const Message* MessageQueue::Peek(int wait_ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peeked_) return &peeked_message_;
  }
  Message message;
  // Called without mutex_ held, since Get locks it itself.
  if (!Get(&message, wait_ms)) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  peeked_message_ = std::move(message);
  peeked_ = true;
  return &peeked_message_;
}

void MessageQueue::Post(MessageHandler* handler, uint32_t id, std::unique_ptr<MessageData> data,
                        bool time_sensitive) {
  if (stopping_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Message message;
    message.handler = handler;
    message.id = id;
    message.data = std::move(data);
    if (time_sensitive) message.time_stamp = Time() + kTimeSensitiveMs;
    ready_.push_back(std::move(message));
  }
  // Done after the lock is released, so the woken thread need not wait for it.
  server_->WakeUp();
}

void MessageQueue::PostDelayed(int64_t delay_ms, MessageHandler* handler, uint32_t id,
                               std::unique_ptr<MessageData> data) {
  PostDelayedAt(delay_ms, Time() + delay_ms, handler, id, std::move(data));
}

void MessageQueue::PostAt(uint64_t time, MessageHandler* handler, uint32_t id,
                          std::unique_ptr<MessageData> data) {
  PostDelayedAt(TimeDiff(time, Time()), time, handler, id, std::move(data));
}

void MessageQueue::PostDelayedAt(int64_t delay_ms, uint64_t trigger_time, MessageHandler* handler,
                                 uint32_t id, std::unique_ptr<MessageData> data) {
  if (stopping_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    DelayedMessage delayed;
    delayed.delay_ms = delay_ms;
    delayed.trigger_time = trigger_time;
    delayed.sequence = next_sequence_++;
    delayed.message.handler = handler;
    delayed.message.id = id;
    delayed.message.data = std::move(data);
    delayed_.push_back(std::move(delayed));
    std::push_heap(delayed_.begin(), delayed_.end(), Later);
  }
  server_->WakeUp();
}

bool MessageQueue::Matches(const Message& m, MessageHandler* handler, uint32_t id) {
  return (handler == nullptr || m.handler == handler) && (id == kMessageIdAny || m.id == id);
}

void MessageQueue::ExtractLocked(MessageHandler* handler, uint32_t id, MessageList* removed) {
  if (peeked_ && Matches(peeked_message_, handler, id)) {
    removed->push_back(std::move(peeked_message_));
    peeked_ = false;
  }
  for (auto it = ready_.begin(); it != ready_.end();) {
    if (Matches(*it, handler, id)) {
      removed->push_back(std::move(*it));
      it = ready_.erase(it);
    } else {
      ++it;
    }
  }
  // Partitioning breaks the heap order, which make_heap restores for the messages kept.
  auto keep = std::stable_partition(delayed_.begin(), delayed_.end(), [&](const DelayedMessage& d) {
    return !Matches(d.message, handler, id);
  });
  if (keep != delayed_.end()) {
    for (auto it = keep; it != delayed_.end(); ++it) removed->push_back(std::move(it->message));
    delayed_.erase(keep, delayed_.end());
    std::make_heap(delayed_.begin(), delayed_.end(), Later);
  }
}

void MessageQueue::Clear(MessageHandler* handler, uint32_t id, MessageList* removed) {
  MessageList discarded;
  std::lock_guard<std::mutex> lock(mutex_);
  ExtractLocked(handler, id, removed != nullptr ? removed : &discarded);
  // `discarded` is destroyed after the lock is released (declared before it).
}

void MessageQueue::Dispatch(Message* message) {
  if (message->handler != nullptr) message->handler->OnMessage(message);
}

void MessageQueue::ReceiveSends() {}

int MessageQueue::GetDelay() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A peeked message counts as ready, as the next Get returns it without waiting.
  if (peeked_ || !ready_.empty()) return 0;
  if (!delayed_.empty()) return ClampMs(TimeDiff(delayed_.front().trigger_time, Time()));
  return kForever;
}

}  // namespace arx::net
