// The friends, friend-groups and friend-requests endpoints, and the friend
// groups' collapsed flags kept in the settings.
#include <map>

#include "binding/native_conversion.h"
#include "chat/core/scrub_xml_text.h"
#include "chat/domain/chat_model_services.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/roster.h"
#include "chat/domain/settings.h"
#include "runtime/log.h"

namespace arx::chat {

using Orvo::Client::ResultToResponse;
using Orvo::Client::Api::FriendRequestDirection;
using runtime::EndpointResult;
using runtime::kLogDbg;
using runtime::kLogError;
using runtime::kLogWarn;

namespace {

// The endpoint handlers return this with status 409 before they read the storage or send a
// request, so a player without a session never sees stale friends or groups.
constexpr char kNotConnected[] = "Player not connected";
// Goes out with status 408 when the wait for the service yields no answer. That says only that no
// answer came, not that the service refused the change.
constexpr char kTimeout[] = "Request timeout";
// One structure is kept under this key, mapping a group's name to its collapsed flag. Because the
// entries go by name and not by id, a rename has to be followed by SaveCollapsedMap.
constexpr char kCollapsedKey[] = "roster-group-collapsed";

EndpointResult Success() { return EndpointResult::Value(binding::BindingProperty::Structure()); }

}  // namespace

// Turns a native resource into the endpoint's value. A conversion that fails becomes an internal
// error carrying the conversion's own text, so no half-converted value reaches the client.
template <class T>
EndpointResult Roster::ValueOf(const T& native) const {
  binding::BindingResult value = binding::ToBindingProperty(native, registry_);
  if (!value.ok()) return EndpointResult::InternalError(value.error());
  return EndpointResult::Value(value.TakeValue());
}

// Filters all status messages in one request and matches them by position: texts[i] was taken from
// friends[i]. The list keeps its length and order, and when the sanitizer fails it comes back with
// its texts as they were.
std::vector<Roster::FriendResource> Roster::Sanitized(std::vector<FriendResource> friends) {
  Orvo::Client::Api::SanitizeRequest request;
  for (const FriendResource& f : friends) request.texts.push_back(f.statusMessage);
  if (request.texts.empty() || !services_.Sanitize(request)) return friends;
  // Bounded by both sizes because the reply need not be as long as the list. With three friends
  // and two texts returned, the first two are replaced and the third keeps its own text.
  for (size_t i = 0; i < friends.size() && i < request.texts.size(); ++i)
    friends[i].statusMessage = request.texts[i];
  return friends;
}

// Friends ---------------------------------------------------------------------------

EndpointResult Roster::HandleGetFriends() {
  if (!services_.IsConnected()) return EndpointResult::Error(409, kNotConnected);
  return ValueOf(Sanitized(storage_->FriendResources()));
}

EndpointResult Roster::HandleGetFriend(uint64_t id) {
  if (!services_.IsConnected()) return EndpointResult::Error(409, kNotConnected);
  std::optional<FriendEntry> entry = storage_->FindFriend(id);
  if (!entry) return EndpointResult::Error(404, "Invalid friend ID");
  // One entry goes in and Sanitized neither adds nor drops entries, so front() has an element to
  // read.
  return ValueOf(Sanitized({entry->resource}).front());
}

// Checks the friend and the target group locally, sends the change, and edits the stored friend
// only after the service agreed. The request names the group by name and priority, while the
// client names it by id, which is why the group is looked up first.
EndpointResult Roster::HandlePutFriend(uint64_t id, FriendResource contact) {
  if (!services_.IsConnected()) return EndpointResult::Error(409, kNotConnected);
  if (!storage_->FindFriend(id)) return EndpointResult::Error(404, "Invalid friend ID");
  std::optional<GroupResource> group = storage_->FindGroupById(contact.groupId);
  if (!group) return EndpointResult::Error(400, "Invalid friend group ID");
  std::string note = contact.note;
  ScrubXmlText(note);
  std::future<Result> answer = SetFriend(id, note, group->name, group->priority);
  ChatResult<Result> outcome = services_.AwaitResultDefault(answer);
  if (!outcome.ok()) {
    runtime::Log(kLogError, kLogDbg, "timeout occurred while updating friend %llu",
                 static_cast<unsigned long long>(id));
    return EndpointResult::Error(408, kTimeout);
  }
  if (!outcome.value().success) return ResultToResponse(outcome.value());
  ChatStorage::EditScope scope(*storage_);
  // Looked up again because the friend may have changed or gone during the wait. Writing back an
  // entry read before the wait would undo newer changes; a friend who is gone is simply not put
  // back.
  if (std::optional<FriendEntry> entry = storage_->FindFriend(id)) {
    FriendResource& r = entry->resource;
    r.note = note;
    // Compared before groupId changes, since it tells whether the friend is shown in the own
    // group. Moving from group 3 to 5, a friend with display 3 gets display 5, but one displayed
    // in the offline group stays there and only groupId becomes 5.
    if (r.displayGroupId == r.groupId) r.displayGroupId = group->id;
    r.groupId = group->id;
    storage_->PutFriend(*entry);
  }
  return Success();
}

// Asks the service first and touches local state only on success, so a refusal or timeout leaves
// the conversation as it was. What is cleaned up here is the conversation; the friend's own entry
// is not edited.
runtime::Outcome<> Roster::RemoveFriend(uint64_t id) {
  if (!services_.IsConnected()) return runtime::Outcome<>::Failure(409, kNotConnected);
  std::future<Result> answer = Remove(id);
  ChatResult<Result> outcome = services_.AwaitResultDefault(answer);
  if (!outcome.ok()) {
    runtime::Log(kLogError, kLogDbg, "timeout occurred while deleting friend %llu",
                 static_cast<unsigned long long>(id));
    return runtime::Outcome<>::Failure(408, kTimeout);
  }
  if (!outcome.value().success) {
    EndpointResult failure = ResultToResponse(outcome.value());
    return runtime::Outcome<>::Failure(failure.status, std::string(failure.result.error()));
  }
  // The P2P conversation is stored under the friend's id in decimal, so friend 42 has conversation
  // "42".
  std::string conversation = std::to_string(id);
  storage_->SetMuted(conversation, false);
  storage_->ClearClosed(conversation);
  storage_->RemoveConversation(conversation);
  return runtime::Outcome<>::Success();
}

EndpointResult Roster::HandleDeleteFriend(uint64_t id) {
  runtime::Outcome<> removed = RemoveFriend(id);
  if (!removed.ok) return EndpointResult::Error(removed.status, removed.error);
  return Success();
}

// Friend requests --------------------------------------------------------------------

EndpointResult Roster::HandleGetFriendRequests() {
  if (!services_.IsConnected()) return EndpointResult::Error(409, kNotConnected);
  return ValueOf(storage_->FriendRequests());
}

EndpointResult Roster::HandlePostFriendRequest(FriendRequestResource request) {
  if (!services_.IsConnected()) return EndpointResult::Error(409, kNotConnected);
  std::string name = request.name;
  // A note or a group name may be scrubbed and used, but a scrubbed player name would be another
  // name than the one asked for, so the request is refused before anything is sent.
  if (ScrubXmlText(name))
    return EndpointResult::Error(400, "requested name contained invalid characters");
  std::future<Result> answer = AddByName(name);
  ChatResult<Result> outcome = services_.AwaitResultDefault(answer);
  if (!outcome.ok()) {
    runtime::Log(kLogError, kLogDbg, "timeout occurred while befriending %s", name.c_str());
    return EndpointResult::Error(408, kTimeout);
  }
  if (!outcome.value().success) return ResultToResponse(outcome.value());
  return Success();
}

// Accepting is the same AddByName that asks for a friendship, sent with the name from the stored
// request; the body is not read. A request the player sent (direction out) is not the player's to
// accept and counts as not found.
EndpointResult Roster::HandlePutFriendRequest(uint64_t id, FriendRequestResource) {
  if (!services_.IsConnected()) return EndpointResult::Error(409, kNotConnected);
  std::optional<FriendRequestResource> pending = storage_->FindFriendRequest(id);
  if (!pending || pending->direction == FriendRequestDirection::out)
    return EndpointResult::Error(404, "Invalid friend request ID");
  std::future<Result> answer = AddByName(pending->name);
  ChatResult<Result> outcome = services_.AwaitResultDefault(answer);
  if (!outcome.ok()) {
    runtime::Log(kLogError, kLogDbg, "timeout occurred updating friend request for: %llu",
                 static_cast<unsigned long long>(id));
    return EndpointResult::Error(408, kTimeout);
  }
  if (!outcome.value().success) return ResultToResponse(outcome.value());
  // Removed only after success, so after a timeout or a refusal the request is still listed and
  // can be accepted again.
  storage_->RemoveFriendRequest(id);
  return Success();
}

EndpointResult Roster::HandleDeleteFriendRequest(uint64_t id) {
  if (!services_.IsConnected()) return EndpointResult::Error(409, kNotConnected);
  // Without a pending request the remove would end a friendship instead.
  if (!storage_->FindFriendRequest(id))
    return EndpointResult::Error(404, "Invalid friend request ID");
  std::future<Result> answer = Remove(id);
  ChatResult<Result> outcome = services_.AwaitResultDefault(answer);
  if (!outcome.ok()) {
    runtime::Log(kLogError, kLogDbg, "timeout occurred deleting friend request for: %llu",
                 static_cast<unsigned long long>(id));
    return EndpointResult::Error(408, kTimeout);
  }
  if (!outcome.value().success) return ResultToResponse(outcome.value());
  return Success();
}

// Friend groups ----------------------------------------------------------------------

std::optional<Roster::GroupResource> Roster::FindAnyGroup(uint32_t id) const {
  // Meta groups are asked first, then the stored ones. HandlePutGroup uses this so that a meta
  // group can be collapsed through the same endpoint; handlers that must not touch meta groups
  // call FindGroupById directly.
  if (std::optional<GroupResource> meta = storage_->MetaGroup(id)) return meta;
  return storage_->FindGroupById(id);
}

EndpointResult Roster::HandleGetGroups() {
  if (!services_.IsConnected()) return EndpointResult::Error(409, kNotConnected);
  // One scope spans the stored groups and both meta group reads, so the list is put together from
  // a single state of the storage.
  ChatStorage::EditScope scope(*storage_);
  std::vector<GroupResource> groups = storage_->Groups();
  for (uint32_t meta : {kMobileGroupId, kOfflineGroupId}) {
    if (std::optional<GroupResource> group = storage_->MetaGroup(meta)) groups.push_back(*group);
  }
  return ValueOf(groups);
}

EndpointResult Roster::HandleGetGroup(uint32_t id) {
  if (!services_.IsConnected()) return EndpointResult::Error(409, kNotConnected);
  std::optional<GroupResource> group = storage_->FindGroupById(id);
  if (!group) return EndpointResult::Error(404, "Group Not Found");
  return ValueOf(*group);
}

EndpointResult Roster::HandleGetGroupFriends(uint32_t id) {
  if (!services_.IsConnected()) return EndpointResult::Error(409, kNotConnected);
  // The two meta ids are let through without a lookup, so asking for one of them gives a list,
  // perhaps an empty one, and not a 404.
  if (id != kOfflineGroupId && id != kMobileGroupId && !storage_->FindGroupById(id))
    return EndpointResult::Error(404, "Group Not Found");
  std::vector<FriendResource> members;
  for (const FriendResource& f : storage_->FriendResources())
    if (f.displayGroupId == id) members.push_back(f);
  return ValueOf(Sanitized(std::move(members)));
}

// Adds the group locally without a request to the service. The name is scrubbed before the
// duplicate check so that it is compared in the form it will be stored in, and an id given by the
// client is overwritten.
EndpointResult Roster::HandlePostGroup(GroupResource group) {
  if (!services_.IsConnected()) return EndpointResult::Error(409, kNotConnected);
  ScrubXmlText(group.name);
  {
    ChatStorage::EditScope scope(*storage_);
    if (storage_->FindGroup(group.name)) return EndpointResult::Error(409, "Group already exists");
    group.id = NewGroupId();
    storage_->PutGroup(group);
  }
  SaveCollapsedMap();
  return Success();
}

// Used by HandlePutGroup both to rename and to put the old name back. It finds the group by id,
// which a rename keeps, and returns false without saving when the group is gone or already has
// that name.
bool Roster::RenameLocally(uint32_t id, const std::string& new_name) {
  {
    ChatStorage::EditScope scope(*storage_);
    std::optional<GroupResource> group = storage_->FindGroupById(id);
    if (!group || group->name == new_name) return false;
    storage_->RenameGroup(group->name,
                          GroupResource{group->id, new_name, false, group->priority, false});
  }
  SaveCollapsedMap();
  return true;
}

EndpointResult Roster::HandlePutGroup(uint32_t id, GroupResource body) {
  if (!services_.IsConnected()) return EndpointResult::Error(409, kNotConnected);
  ScrubXmlText(body.name);
  std::optional<GroupResource> group = FindAnyGroup(id);
  if (!group) return EndpointResult::Error(404, "Invalid friend group ID");
  // An empty name and a priority of -1 mean "leave as is", but collapsed has no such value, so the
  // body must repeat the current flag when it changes something else. For a collapsed group, a new
  // name sent with collapsed false counts as two changes and gets 400.
  bool rename = !body.name.empty() && body.name != group->name;
  bool reprioritise = body.priority != -1 && body.priority != group->priority;
  bool collapse = body.collapsed != group->collapsed;
  if (int(rename) + int(reprioritise) + int(collapse) > 1)
    return EndpointResult::Error(400, "Can't update multiple values simultaneously");
  // Collapsing concerns this client alone: it goes to the storage and the settings and no request
  // is sent. A body that changes nothing ends here too, as a success.
  if (!rename && !reprioritise) {
    if (collapse) {
      group->collapsed = body.collapsed;
      if (group->isMetaGroup) {
        storage_->SetMetaGroupCollapsed(id, body.collapsed);
      } else {
        storage_->PutGroup(*group);
      }
      SaveCollapsedMap();
    }
    return Success();
  }
  if (reprioritise) {
    if (group->isMetaGroup)
      return EndpointResult::Error(423, "cannot change the priority of a meta group");
    std::future<Result> answer = SetGroupPriority(group->name, body.priority);
    ChatResult<Result> outcome = services_.AwaitResultDefault(answer);
    if (!outcome.ok()) {
      runtime::Log(kLogError, kLogDbg, "timeout occurred while moving group %s",
                   group->name.c_str());
      return EndpointResult::Error(408, kTimeout);
    }
    if (!outcome.value().success) return ResultToResponse(outcome.value());
    ChatStorage::EditScope scope(*storage_);
    // Read again after the wait so that only the priority is overwritten and a name or flag
    // changed meanwhile survives.
    if (std::optional<GroupResource> current = storage_->FindGroupById(id)) {
      current->priority = body.priority;
      storage_->PutGroup(*current);
    }
    return Success();
  }
  if (group->isMetaGroup)
    return EndpointResult::Error(423, "cannot change the name of a meta group");
  // The merge relies on the default group keeping its name.
  if (id == 0) return EndpointResult::Error(423, "cannot change the name of the default group");
  // Copied before the local rename, because both the request and the way back after a failure need
  // the name the service still knows.
  std::string old_name = group->name;
  RenameLocally(id, body.name);
  std::future<Result> answer = RenameGroup(old_name, body.name);
  ChatResult<Result> outcome = services_.AwaitResultDefault(answer);
  if (!outcome.ok()) {
    runtime::Log(kLogError, kLogDbg, "timeout occurred while renaming a group");
    RenameLocally(id, old_name);
    return EndpointResult::Error(408, kTimeout);
  }
  if (!outcome.value().success) {
    runtime::Log(kLogWarn, kLogDbg, "group rename failed, changing back to original");
    RenameLocally(id, old_name);
    return ResultToResponse(outcome.value());
  }
  return Success();
}

// The service is asked to rename the group to the default group's name, which moves its friends
// there. The stored group goes only after that succeeded, and the map is saved last so that the
// group's flag goes with it.
EndpointResult Roster::HandleDeleteGroup(uint32_t id) {
  if (!services_.IsConnected()) return EndpointResult::Error(409, kNotConnected);
  std::optional<GroupResource> group = storage_->FindGroupById(id);
  if (!group) return EndpointResult::Error(404, "Invalid friend group ID");
  if (id == 0) return EndpointResult::Error(423, "cannot delete the default group");
  std::future<Result> answer = RenameGroup(group->name, kDefaultGroupName);
  ChatResult<Result> outcome = services_.AwaitResultDefault(answer);
  if (!outcome.ok()) {
    runtime::Log(kLogError, kLogDbg, "timeout occurred while deleting group %s",
                 group->name.c_str());
    return EndpointResult::Error(408, kTimeout);
  }
  if (!outcome.value().success) return ResultToResponse(outcome.value());
  storage_->RemoveGroup(group->name);
  SaveCollapsedMap();
  return Success();
}

void Roster::SetMetaGroupEnabled(uint32_t id, bool enabled) {
  // A group that comes back takes its saved collapsed flag.
  const char* name = id == kOfflineGroupId ? kOfflineGroupName : kMobileGroupName;
  binding::BindingProperty saved = settings_.GetValue(kCollapsedKey);
  // Points into saved, which therefore has to live until the flag has been read below.
  const binding::BindingProperty* saved_flag = saved.Find(name);
  {
    ChatStorage::EditScope scope(*storage_);
    if (storage_->MetaGroupEnabled(id) == enabled) return;
    bool collapsed = storage_->MetaGroupCollapsed(id);
    if (enabled && saved_flag != nullptr) collapsed = saved_flag->AsBool();
    // The storage reports the old state until SwitchMetaGroup runs, so the coming state is worked
    // out here and passed on. When the offline group is being enabled, offline is true already
    // while the storage still says false.
    bool offline = id == kOfflineGroupId ? enabled : storage_->offline_group_enabled();
    bool mobile = id == kMobileGroupId ? enabled : storage_->mobile_group_enabled();
    // The friends move first, then the group appears or goes.
    for (FriendEntry entry : storage_->Friends()) {
      uint32_t display = DisplayGroupOf(entry.resource, offline, mobile);
      if (display == entry.resource.displayGroupId) continue;
      entry.resource.displayGroupId = display;
      storage_->PutFriend(entry);
    }
    storage_->SwitchMetaGroup(id, enabled, collapsed);
  }
  SaveCollapsedMap();
}

// Walks the saved names, not the stored groups, so a group without a saved flag keeps the one it
// has. With "Work" true and "Old" false saved and only "Work" stored, "Work" is collapsed and
// "Old" is returned as stale.
std::vector<std::string> Roster::ApplyCollapsedMap() {
  binding::BindingProperty map = settings_.GetValue(kCollapsedKey);
  std::vector<std::string> stale;
  for (const auto& [key, value] : map.members()) {
    std::string name(key.view());
    if (name == kOfflineGroupName || name == kMobileGroupName) continue;
    std::optional<GroupResource> group = storage_->FindGroup(name);
    if (!group) {
      stale.push_back(name);
      continue;
    }
    if (group->collapsed != value.AsBool()) {
      group->collapsed = value.AsBool();
      storage_->PutGroup(*group);
    }
  }
  return stale;
}

void Roster::ForgetCollapsedFlags(const std::vector<std::string>& names) {
  if (names.empty()) return;
  binding::BindingProperty map = settings_.GetValue(kCollapsedKey);
  bool changed = false;
  // The |= calls Remove for every name; a short-circuiting || would stop removing after the first
  // hit.
  for (const std::string& name : names) changed |= map.Remove(name);
  if (changed) settings_.SetValue(kCollapsedKey, map, true);
}

void Roster::SaveCollapsedMap() {
  std::map<std::string, bool> flags;
  {
    ChatStorage::EditScope scope(*storage_);
    // Before the roster is loaded the storage does not know all groups, and a map built from it
    // would drop their saved flags.
    if (!storage_->roster_loaded()) return;
    for (const GroupResource& group : storage_->Groups()) flags[group.name] = group.collapsed;
    for (uint32_t meta : {kOfflineGroupId, kMobileGroupId}) {
      if (std::optional<GroupResource> group = storage_->MetaGroup(meta))
        flags[group->name] = group->collapsed;
    }
  }
  // A disabled meta group keeps its saved flag for when it comes back.
  binding::BindingProperty previous = settings_.GetValue(kCollapsedKey);
  for (const char* meta : {kOfflineGroupName, kMobileGroupName}) {
    const binding::BindingProperty* entry = previous.Find(meta);
    // The count check lets the flag of an enabled meta group, gathered above, win over the saved
    // one.
    if (entry != nullptr && flags.count(meta) == 0) flags[meta] = entry->AsBool();
  }
  binding::BindingProperty map = binding::BindingProperty::Structure();
  for (const auto& [name, collapsed] : flags) map[name].SetBool(collapsed);
  settings_.SetValue(kCollapsedKey, map, true);
}

}  // namespace arx::chat
