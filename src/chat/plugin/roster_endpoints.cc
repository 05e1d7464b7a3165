/*
 * Binds the /arx-chat/v1 routes for friend requests, friends and friend groups to member functions
 * that act on one shared roster. Register sets up the routes; after that a request runs one
 * handler, which makes one roster call and wraps its outcome. Reads also hand over the binding
 * registry, directly or through a list writer, while changes pass on the roster's result alone.
 * The handlers keep nothing between requests themselves.
 */
#include "chat/plugin/roster_endpoints.h"

#include <utility>
#include <vector>

#include "chat/domain/roster.h"
#include "chat/plugin/endpoint_answer.h"
#include "chat/plugin/endpoint_table.h"

namespace arx::chat {

using runtime::EndpointResult;

void RosterEndpoints::Register(runtime::AppModule& module) {
  using Self = RosterEndpoints;
  using runtime::HttpMethod;
  // Built with `this`, since the entries are member function pointers and need an object to run
  // on. The table itself is a local and is gone when Register returns.
  EndpointTable<Self> table(module, this, registry_);
  table.Add(HttpMethod::kGet, "/arx-chat/v1/friend-requests", &Self::HandleGetFriendRequests)
      .Returns(table.Of<std::vector<FriendRequestResource>>());
  table.Add(HttpMethod::kPost, "/arx-chat/v1/friend-requests", &Self::HandlePostFriendRequest)
      .Body("request")
      .Returns(table.Object());
  // Path and Body are named in the order of the handler's parameters, here the id and then the
  // request. Keep the two in step when a signature changes.
  table.Add(HttpMethod::kPut, "/arx-chat/v1/friend-requests/{id}", &Self::HandlePutFriendRequest)
      .Path("id")
      .Body("request")
      .Returns(table.Object());
  table
      .Add(HttpMethod::kDelete, "/arx-chat/v1/friend-requests/{id}",
           &Self::HandleDeleteFriendRequest)
      .Path("id")
      .Returns(table.Object());
  table.Add(HttpMethod::kGet, "/arx-chat/v1/friends", &Self::HandleGetFriends)
      .Returns(table.Of<std::vector<FriendResource>>());
  table.Add(HttpMethod::kGet, "/arx-chat/v1/friends/{id}", &Self::HandleGetFriend)
      .Path("id")
      .Returns(table.Of<FriendResource>());
  table.Add(HttpMethod::kPut, "/arx-chat/v1/friends/{id}", &Self::HandlePutFriend)
      .Path("id")
      .Body("contact")
      .Returns(table.Object());
  table.Add(HttpMethod::kDelete, "/arx-chat/v1/friends/{id}", &Self::HandleDeleteFriend)
      .Path("id")
      .Returns(table.Object());
  table.Add(HttpMethod::kGet, "/arx-chat/v1/friend-groups", &Self::HandleGetGroups)
      .Returns(table.Of<std::vector<GroupResource>>());
  table.Add(HttpMethod::kGet, "/arx-chat/v1/friend-groups/{id}", &Self::HandleGetGroup)
      .Path("id")
      .Returns(table.Of<GroupResource>());
  // The id here is a group's, 32 bits wide in the handler, while the friend and friend request
  // handlers take 64-bit ids. The result is a list of friends, not of groups.
  table
      .Add(HttpMethod::kGet, "/arx-chat/v1/friend-groups/{id}/friends",
           &Self::HandleGetGroupFriends)
      .Path("id")
      .Returns(table.Of<std::vector<FriendResource>>());
  table.Add(HttpMethod::kPost, "/arx-chat/v1/friend-groups", &Self::HandlePostGroup)
      .Body("group")
      .Returns(table.Object());
  table.Add(HttpMethod::kPut, "/arx-chat/v1/friend-groups/{id}", &Self::HandlePutGroup)
      .Path("id")
      .Body("group")
      .Returns(table.Object());
  table.Add(HttpMethod::kDelete, "/arx-chat/v1/friend-groups/{id}", &Self::HandleDeleteGroup)
      .Path("id")
      .Returns(table.Object());
}

EndpointResult RosterEndpoints::HandleGetFriendRequests() {
  return Answer(roster_.FriendRequests(), registry_);
}

EndpointResult RosterEndpoints::HandlePostFriendRequest(FriendRequestResource request) {
  return Answer(roster_.SendFriendRequest(request));
}

// Accepting takes nothing from the body: the request's own name is asked for.
EndpointResult RosterEndpoints::HandlePutFriendRequest(uint64_t id, FriendRequestResource) {
  return Answer(roster_.AcceptFriendRequest(id));
}

// DELETE on /arx-chat/v1/friend-requests/7 ends in RemoveFriendRequest(7). No distinction is made
// here between requests sent and received.
EndpointResult RosterEndpoints::HandleDeleteFriendRequest(uint64_t id) {
  return Answer(roster_.RemoveFriendRequest(id));
}

EndpointResult RosterEndpoints::HandleGetFriends() {
  // Comes before the roster is read, so anything the hook changes there already shows in this
  // answer.
  PlayerLooks();
  Roster::FriendListWriter list(&registry_);
  // WriteFriends has finished before the body of ListAnswer starts, because arguments are
  // evaluated first.
  return ListAnswer(roster_.WriteFriends(list), list);
}

EndpointResult RosterEndpoints::HandleGetFriend(uint64_t id) {
  // Runs ahead of the lookup, so asking for an id the roster doesn't know counts as a look too.
  PlayerLooks();
  return Answer(roster_.Friend(id), registry_);
}

EndpointResult RosterEndpoints::HandlePutFriend(uint64_t id, FriendResource contact) {
  return Answer(roster_.UpdateFriend(id, contact));
}

EndpointResult RosterEndpoints::HandleDeleteFriend(uint64_t id) {
  return Answer(roster_.RemoveFriend(id));
}

EndpointResult RosterEndpoints::HandleGetGroups() { return Answer(roster_.Groups(), registry_); }

EndpointResult RosterEndpoints::HandleGetGroup(uint32_t id) {
  return Answer(roster_.Group(id), registry_);
}

// Unlike the two friend reads above, this one doesn't run the player-looks hook.
EndpointResult RosterEndpoints::HandleGetGroupFriends(uint32_t id) {
  Roster::FriendListWriter list(&registry_);
  return ListAnswer(roster_.WriteGroupFriends(id, list), list);
}

EndpointResult RosterEndpoints::HandlePostGroup(GroupResource group) {
  return Answer(roster_.CreateGroup(std::move(group)));
}

EndpointResult RosterEndpoints::HandlePutGroup(uint32_t id, GroupResource group) {
  // The body is moved from, so `group` must not be read after this call; the id travels separately
  // and comes from the path.
  return Answer(roster_.UpdateGroup(id, std::move(group)));
}

EndpointResult RosterEndpoints::HandleDeleteGroup(uint32_t id) {
  return Answer(roster_.DeleteGroup(id));
}

}  // namespace arx::chat
