// A queue of ready and delayed messages that waits on a socket server.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "net/message.h"
#include "net/signal.h"
#include "net/socket_server.h"

namespace arx::net {

// A message waiting for its trigger time. Ordered by trigger time, ties by posting order.
struct DelayedMessage {
  int64_t delay_ms = 0;
  uint64_t trigger_time = 0;
  uint64_t sequence = 0;
  Message message;
};

class MessageQueue {
 public:
  // Waits on `server` (not owned) or, when null, on a new socket server of its own.
  explicit MessageQueue(SocketServer* server = nullptr);
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;
  // Raises QueueDestroyed and discards every message, deleting its data.
  virtual ~MessageQueue();

  virtual void Quit();
  virtual bool IsQuitting();
  virtual void Restart();

  // Takes the next message, waiting up to `wait_ms` (kForever: no limit); with `process_io`
  // socket events are delivered while waiting. False on time-out, when quitting, or when the
  // wait failed.
  virtual bool Get(Message* message, int wait_ms = kForever, bool process_io = true);
  // Like Get, but the message stays queued: the next Get returns it. The pointer stays valid
  // until that Get or a Clear that removes it.
  virtual const Message* Peek(int wait_ms = 0);
  // Dropped while the queue is quitting.
  virtual void Post(MessageHandler* handler, uint32_t id = 0,
                    std::unique_ptr<MessageData> data = nullptr, bool time_sensitive = false);
  virtual void PostDelayed(int64_t delay_ms, MessageHandler* handler, uint32_t id = 0,
                           std::unique_ptr<MessageData> data = nullptr);
  virtual void PostAt(uint64_t time, MessageHandler* handler, uint32_t id = 0,
                      std::unique_ptr<MessageData> data = nullptr);
  // Removes the messages of `handler` (null: any) with `id` (kMessageIdAny: any), moving them
  // into `removed` when given and deleting them otherwise.
  virtual void Clear(MessageHandler* handler, uint32_t id = kMessageIdAny,
                     MessageList* removed = nullptr);
  virtual void Dispatch(Message* message);
  virtual void ReceiveSends();
  // Milliseconds until the next message: 0 when one is ready, kForever when there is none.
  virtual int GetDelay();

  SocketServer* socketserver() { return server_; }

  Signal0<> QueueDestroyed;

 protected:
  // Raises QueueDestroyed, unregisters and discards the messages; called by the destructor of
  // the most derived class first, so that no other thread reaches a half-destroyed queue.
  void DoDestroy();
  void PostDelayedAt(int64_t delay_ms, uint64_t trigger_time, MessageHandler* handler, uint32_t id,
                     std::unique_ptr<MessageData> data);
  // Moves matching messages out of the peek slot and both lists. Caller holds mutex_.
  void ExtractLocked(MessageHandler* handler, uint32_t id, MessageList* removed);

  std::mutex mutex_;  // guards the lists and the peek slot

  static bool Matches(const Message& m, MessageHandler* handler, uint32_t id);

 private:
  std::unique_ptr<SocketServer> owned_server_;
  SocketServer* server_;
  std::atomic<bool> stopping_{false};
  bool peeked_ = false;
  Message peeked_message_;
  MessageList ready_;
  std::vector<DelayedMessage> delayed_;  // a heap, earliest on top
  uint64_t next_sequence_ = 0;
  bool destroyed_ = false;
};

}  // namespace arx::net
