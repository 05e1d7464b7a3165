#include "chat/domain/chat_storage.h"

namespace arx::chat {

using Orvo::Client::Api::UserResource;

void ChatStorage::SetIdentity(const xmpp::Jid& address, uint64_t id, const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  own_address_ = address;
  own_id_ = id;
  own_name_ = name;
}

xmpp::Jid ChatStorage::OwnAddress() const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return own_address_;
}

uint64_t ChatStorage::OwnId() const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return own_id_;
}

std::string ChatStorage::OwnName() const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return own_name_;
}

UserResource ChatStorage::Me() const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return me_;
}

void ChatStorage::SetMe(const UserResource& me) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  me_ = me;
  if (!me_created_) {
    me_created_ = true;
    MeCreated(me_);
  } else {
    MeChanged(me_);
  }
}

bool ChatStorage::low_spec_mode() const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return low_spec_mode_;
}

void ChatStorage::set_low_spec_mode(bool enabled) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  low_spec_mode_ = enabled;
}

}  // namespace arx::chat
