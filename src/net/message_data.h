// Payloads of queued messages.
#pragma once

#include <utility>

namespace arx::net {

// Owner of a message's payload; a message deletes its data when it is discarded.
class MessageData {
 public:
  virtual ~MessageData() = default;
};

// A payload holding one value.
template <typename T>
class TypedMessageData : public MessageData {
 public:
  explicit TypedMessageData(T data) : data_(std::move(data)) {}
  T& data() { return data_; }
  const T& data() const { return data_; }

 private:
  T data_;
};

}  // namespace arx::net
