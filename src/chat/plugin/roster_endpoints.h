// The endpoints of friend requests, friends and friend groups: each hands its
// arguments to the roster and turns the result into the API's answer.
#pragma once

#include <functional>

#include <cstdint>

#include "chat/core/chat_api_types.h"
#include "runtime/endpoint_result.h"

namespace arx::binding {
class BindingRegistry;
}

namespace arx::runtime {
class AppModule;
}

namespace arx::chat {

class Roster;

class RosterEndpoints {
 public:
  using FriendResource = Orvo::Client::Api::FriendResource;
  using GroupResource = Orvo::Client::Api::GroupResource;
  using FriendRequestResource = Orvo::Client::Api::FriendRequestResource;

  // Neither is owned; both outlive the endpoints.
  RosterEndpoints(Roster& roster, const binding::BindingRegistry& registry)
      : roster_(roster), registry_(registry) {}

  // Registers the endpoints with `module`, in the order of the API's table.
  void Register(runtime::AppModule& module);
  // Called first by the endpoints through which the player looks at chat (see
  // ClientStateIndication); none by default.
  void SetPlayerLooks(std::function<void()> hook) { player_looks_ = std::move(hook); }

  runtime::EndpointResult HandleGetFriendRequests();
  runtime::EndpointResult HandlePostFriendRequest(FriendRequestResource request);
  runtime::EndpointResult HandlePutFriendRequest(uint64_t id, FriendRequestResource request);
  runtime::EndpointResult HandleDeleteFriendRequest(uint64_t id);
  runtime::EndpointResult HandleGetFriends();
  runtime::EndpointResult HandleGetFriend(uint64_t id);
  runtime::EndpointResult HandlePutFriend(uint64_t id, FriendResource contact);
  runtime::EndpointResult HandleDeleteFriend(uint64_t id);
  runtime::EndpointResult HandleGetGroups();
  runtime::EndpointResult HandleGetGroup(uint32_t id);
  runtime::EndpointResult HandleGetGroupFriends(uint32_t id);
  runtime::EndpointResult HandlePostGroup(GroupResource group);
  runtime::EndpointResult HandlePutGroup(uint32_t id, GroupResource group);
  runtime::EndpointResult HandleDeleteGroup(uint32_t id);

 private:
  void PlayerLooks() const {
    if (player_looks_) player_looks_();
  }

  Roster& roster_;
  const binding::BindingRegistry& registry_;
  std::function<void()> player_looks_;
};

}  // namespace arx::chat
