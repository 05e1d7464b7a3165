// The one in-memory store of the chat model, shared by the plugin and the
// domain managers, behind one re-entrant lock. Changes are announced through
// signals raised after the lock is released, except the own-record signals,
// which are raised while it is still held.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "chat/core/chat_api_types.h"
#include "net/signal.h"
#include "xmpp/xml/jid.h"

namespace arx::chat {

class ChatStorage {
 public:
  using Multi = net::LocalMultiThreaded;

  ChatStorage() = default;
  ChatStorage(const ChatStorage&) = delete;
  ChatStorage& operator=(const ChatStorage&) = delete;

  std::recursive_mutex& mutex() const { return mutex_; }

  // Who the player is in this chat session.
  void SetIdentity(const xmpp::Jid& address, uint64_t id, const std::string& name);
  xmpp::Jid OwnAddress() const;
  uint64_t OwnId() const;
  std::string OwnName() const;

  // The player's own record: the first store announces it as created, every
  // later one as changed.
  Orvo::Client::Api::UserResource Me() const;
  void SetMe(const Orvo::Client::Api::UserResource& me);

  bool low_spec_mode() const;
  void set_low_spec_mode(bool enabled);

  // Raised under the lock, on the thread that changed the record.
  net::Signal1<const Orvo::Client::Api::UserResource&, Multi> MeCreated;
  net::Signal1<const Orvo::Client::Api::UserResource&, Multi> MeChanged;
  // The first data of a session: the friend list made, the blocked list
  // reported, the conversation list made.
  net::Signal1<const std::vector<Orvo::Client::Api::FriendResource>&, Multi> FriendListCreated;
  net::Signal1<const std::vector<Orvo::Client::Api::BlockedPlayerResource>&, Multi>
      BlockedListChanged;
  net::Signal1<const std::vector<Orvo::Client::Api::ConversationResource>&, Multi>
      ConversationListCreated;

 private:
  mutable std::recursive_mutex mutex_;
  xmpp::Jid own_address_;
  uint64_t own_id_ = 0;
  std::string own_name_;
  Orvo::Client::Api::UserResource me_;
  bool me_created_ = false;
  bool low_spec_mode_ = false;
};

}  // namespace arx::chat
