// The operations behind the friends, friend-groups and friend-requests
// endpoints, and the friend groups' collapsed flags kept in the settings.
#include <map>

#include "chat/core/scrub_xml_text.h"
#include "chat/domain/chat_model_services.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/conversation_model.h"
#include "chat/domain/friend_address.h"
#include "chat/domain/roster.h"
#include "chat/domain/sanitizer_client.h"
#include "chat/domain/settings.h"
#include "runtime/log.h"

namespace arx::chat {

using Orvo::Client::Api::FriendRequestDirection;
using runtime::kLogDbg;
using runtime::kLogError;
using runtime::kLogWarn;

namespace {

// One settings value holds the flags of all groups, as a structure from group name to bool. The
// key is the name and not the id, so every local rename has to write the map again.
constexpr char kCollapsedKey[] = "roster-group-collapsed";

const ChatFailure kInvalidFriend{ChatError::kNotFound, "Invalid friend ID"};
const ChatFailure kInvalidRequest{ChatError::kNotFound, "Invalid friend request ID"};
const ChatFailure kInvalidGroup{ChatError::kNotFound, "Invalid friend group ID"};
// Same error kind as kInvalidGroup with another text: the reads Group and GroupFriends answer with
// this one, UpdateGroup and DeleteGroup with the other.
const ChatFailure kGroupNotFound{ChatError::kNotFound, "Group Not Found"};

}  // namespace

// Takes its own copy, so filtered texts reach the caller and not the storage. Only texts are
// replaced, never entries, which lets Friend take the front of a list of one.
std::vector<Roster::FriendResource> Roster::Sanitized(std::vector<FriendResource> friends) {
  // Unfiltered when the sanitizer does not answer.
  (void)SanitizeFriends(services_, friends);
  return friends;
}

// Friends ---------------------------------------------------------------------------

ChatResult<std::vector<Roster::FriendResource>> Roster::Friends() {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  return Sanitized(storage_->FriendResources());
}

ChatResult<Roster::FriendResource> Roster::Friend(uint64_t id) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  std::optional<FriendEntry> entry = storage_->FindFriend(id);
  if (!entry) return kInvalidFriend;
  return Sanitized({entry->resource}).front();
}

// The note and the group go to the service in one call, and the stored friend changes only after
// it has agreed. An unknown friend is kNotFound, while an unknown target group is a fault of the
// body and so kInvalid.
ChatResult<> Roster::UpdateFriend(uint64_t id, const FriendResource& contact) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  if (!storage_->FindFriend(id)) return kInvalidFriend;
  std::optional<GroupResource> group = storage_->FindGroupById(contact.groupId);
  if (!group) return ChatFailure{ChatError::kInvalid, "Invalid friend group ID"};
  std::string note = contact.note;
  // What cannot go into a stanza goes as blanks.
  (void)ScrubXmlText(note);
  ChatResult<> done = AwaitAnswer(services_, SetFriend(id, note, group->name, group->priority));
  if (done.Is(ChatError::kTimeout)) {
    runtime::Log(kLogError, kLogDbg, "timeout occurred while updating friend %llu",
                 static_cast<unsigned long long>(id));
  }
  if (!done.ok()) return done;
  ChatStorage::EditScope scope(*storage_);
  // Looked up again, because the friend may have changed or gone while the answer was awaited. An
  // entry read before the wait would write old values back. When the friend is gone nothing is
  // stored, and the update still counts as done.
  if (std::optional<FriendEntry> entry = storage_->FindFriend(id)) {
    FriendResource& r = entry->resource;
    r.note = note;
    // Must be tested before groupId is overwritten. A friend with groupId 3 and displayGroupId 3
    // moved to group 5 gets 5 in both; one with groupId 3 that is displayed under the offline
    // group stays displayed there and only its groupId becomes 5.
    if (r.displayGroupId == r.groupId) r.displayGroupId = group->id;
    r.groupId = group->id;
    storage_->PutFriend(*entry);
  }
  return {};
}

ChatResult<> Roster::RemoveFriend(uint64_t id) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  // The id is not looked up in the storage first; whether there is such a friend is left to the
  // service's answer.
  ChatResult<> done = AwaitAnswer(services_, Remove(id));
  if (done.Is(ChatError::kTimeout)) {
    runtime::Log(kLogError, kLogDbg, "timeout occurred while deleting friend %llu",
                 static_cast<unsigned long long>(id));
  }
  if (!done.ok()) return done;
  std::string conversation = std::to_string(id);
  ChatStorage::EditScope scope(*storage_);
  // Conversations are keyed by the friend's id in decimal. The old closed mark is cleared before
  // the local delete, which sets a mark of its own; the other way round the new mark would be
  // lost.
  storage_->SetMuted(conversation, false);
  storage_->ClearClosed(conversation);
  // The friend leaves with the service's push. The conversation, when there is one, goes the
  // way a deleted one does: closed, and no longer the active one.
  DeleteConversationLocally(*storage_, conversation, services_.NowMillis());
  return {};
}

// Friend requests --------------------------------------------------------------------

ChatResult<std::vector<Roster::FriendRequestResource>> Roster::FriendRequests() {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  return storage_->FriendRequests();
}

// On a standard server a request takes two steps, a roster entry and then a subscription, and the
// second is sent only when the first succeeded. Otherwise a single AddByName does it all.
ChatResult<> Roster::SendFriendRequest(const FriendRequestResource& request) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  std::string name = request.name;
  // A name with blanks put in would name somebody else, so it is refused here, where a friend's
  // note is merely blanked.
  if (ScrubXmlText(name))
    return ChatFailure{ChatError::kInvalid, "requested name contained invalid characters"};
  const bool standard = StandardRosterInUse();
  xmpp::Jid contact;
  if (standard) {
    // A standard server knows players by address: the name is the account's.
    contact = StandardAddressOf(name);
    if (!contact.IsValid())
      return ChatFailure{ChatError::kInvalid, "requested name gives no player's address"};
  }
  ChatResult<> done =
      AwaitAnswer(services_, standard ? AddStandardContact(contact, "") : AddByName(name));
  if (done.Is(ChatError::kTimeout))
    runtime::Log(kLogError, kLogDbg, "timeout occurred while befriending %s", name.c_str());
  if (!done.ok() || !standard) return done;
  // The request itself shows with the server's push of the contact's "ask".
  return AwaitAnswer(services_, SendSubscription(contact, "subscribe"));
}

ChatResult<> Roster::AcceptFriendRequest(uint64_t id) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  std::optional<FriendRequestResource> pending = storage_->FindFriendRequest(id);
  // Only a received request can be accepted. One the player sent is answered like an unknown id.
  if (!pending || pending->direction == FriendRequestDirection::out) return kInvalidRequest;
  const bool standard = StandardRosterInUse();
  ChatResult<> done =
      AwaitAnswer(services_, standard ? AddStandardContact(FriendAddress(id), pending->name)
                                      : AddByName(pending->name));
  if (done.Is(ChatError::kTimeout)) {
    runtime::Log(kLogError, kLogDbg, "timeout occurred updating friend request for: %llu",
                 static_cast<unsigned long long>(id));
  }
  if (!done.ok()) return done;
  if (standard) {
    // Granted, and asked back: friends are subscribed both ways. The server's push of the
    // contact may already have made the request the player's own, waiting for the contact.
    done = AwaitAnswer(services_, SendSubscription(FriendAddress(id), "subscribed"));
    if (done.ok()) done = AwaitAnswer(services_, SendSubscription(FriendAddress(id), "subscribe"));
    if (!done.ok()) return done;
    ChatStorage::EditScope scope(*storage_);
    // Read again after the waits, since the direction may have turned meanwhile. Only a request
    // that is still incoming is removed; one that has become outgoing stays, as it now waits for
    // the contact.
    std::optional<FriendRequestResource> now = storage_->FindFriendRequest(id);
    if (now && now->direction == FriendRequestDirection::in)
      (void)storage_->RemoveFriendRequest(id);
    return {};
  }
  // The service's push may have removed it already.
  (void)storage_->RemoveFriendRequest(id);
  return {};
}

ChatResult<> Roster::RemoveFriendRequest(uint64_t id) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  // Without a pending request the remove would end a friendship instead.
  std::optional<FriendRequestResource> pending = storage_->FindFriendRequest(id);
  if (!pending) return kInvalidRequest;
  if (StandardRosterInUse() && pending->direction == FriendRequestDirection::in) {
    // A request received is no roster item: it is declined as such, and no push follows.
    ChatResult<> declined =
        AwaitAnswer(services_, SendSubscription(FriendAddress(id), "unsubscribed"));
    if (declined.ok()) (void)storage_->RemoveFriendRequest(id);
    return declined;
  }
  // Unlike the declined request above, this one is not taken out of the storage here. That is left
  // to the service's push, so the request can still be listed for a moment after success.
  ChatResult<> done = AwaitAnswer(services_, Remove(id));
  if (done.Is(ChatError::kTimeout)) {
    runtime::Log(kLogError, kLogDbg, "timeout occurred deleting friend request for: %llu",
                 static_cast<unsigned long long>(id));
  }
  return done;
}

// Friend groups ----------------------------------------------------------------------

std::optional<Roster::GroupResource> Roster::FindAnyGroup(uint32_t id) const {
  // Meta groups come first. An id that is neither a present meta group nor a stored group gives an
  // empty result.
  if (std::optional<GroupResource> meta = storage_->MetaGroup(id)) return meta;
  return storage_->FindGroupById(id);
}

ChatResult<std::vector<Roster::GroupResource>> Roster::Groups() {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  ChatStorage::EditScope scope(*storage_);
  std::vector<GroupResource> groups = storage_->Groups();
  // Meta groups are appended after the ordinary ones, mobile before offline, and one that the
  // storage does not return is left out of the list.
  for (uint32_t meta : {kMobileGroupId, kOfflineGroupId}) {
    if (std::optional<GroupResource> group = storage_->MetaGroup(meta)) groups.push_back(*group);
  }
  return groups;
}

ChatResult<Roster::GroupResource> Roster::Group(uint32_t id) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  std::optional<GroupResource> group = storage_->FindGroupById(id);
  if (!group) return kGroupNotFound;
  return *group;
}

ChatResult<std::vector<Roster::FriendResource>> Roster::GroupFriends(uint32_t id) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  // The two meta ids pass without a look-up, so asking for a meta group under which nobody is
  // displayed gives an empty list and not kGroupNotFound.
  if (id != kOfflineGroupId && id != kMobileGroupId && !storage_->FindGroupById(id))
    return kGroupNotFound;
  std::vector<FriendResource> members;
  // Members are chosen by displayGroupId, not groupId: a friend of group 3 who is displayed under
  // the offline group is listed there and is missing from group 3.
  for (const FriendResource& f : storage_->FriendResources())
    if (f.displayGroupId == id) members.push_back(f);
  return Sanitized(std::move(members));
}

// Works on the storage alone; the service is not told of the new group.
ChatResult<> Roster::CreateGroup(GroupResource group) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  // What cannot go into a stanza goes as blanks.
  (void)ScrubXmlText(group.name);
  {
    ChatStorage::EditScope scope(*storage_);
    // Compared after the scrubbing, because two different names can become equal once their bad
    // characters are blanks. Check and insert share one scope, so that no other edit can take the
    // name between them.
    if (storage_->FindGroup(group.name))
      return ChatFailure{ChatError::kConflict, "Group already exists"};
    group.id = NewGroupId();
    storage_->PutGroup(group);
  }
  SaveCollapsedMap();
  return {};
}

// Serves both the rename and its undoing in UpdateGroup. Returns false, and saves nothing, when
// the group is gone or already has the name.
bool Roster::RenameLocally(uint32_t id, const std::string& new_name) {
  {
    ChatStorage::EditScope scope(*storage_);
    std::optional<GroupResource> group = storage_->FindGroupById(id);
    if (!group || group->name == new_name) return false;
    (void)storage_->RenameGroup(group->name,
                                GroupResource{group->id, new_name, false, group->priority, false});
  }
  SaveCollapsedMap();
  return true;
}

// Compares the body with the stored group and carries out at most one change per call. The
// collapsed flag stays local, while name and priority need the service's consent.
ChatResult<> Roster::UpdateGroup(uint32_t id, GroupResource body) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  // What cannot go into a stanza goes as blanks.
  (void)ScrubXmlText(body.name);
  std::optional<GroupResource> group = FindAnyGroup(id);
  if (!group) return kInvalidGroup;
  // An empty name and a priority of -1 mean "leave as it is". The collapsed flag has no such
  // value, so the body must repeat the current one: renaming a collapsed group with collapsed
  // false in the body counts as 1 + 1 = 2 changes and is refused.
  bool rename = !body.name.empty() && body.name != group->name;
  bool reprioritise = body.priority != -1 && body.priority != group->priority;
  bool collapse = body.collapsed != group->collapsed;
  if (int(rename) + int(reprioritise) + int(collapse) > 1)
    return ChatFailure{ChatError::kInvalid, "Can't update multiple values simultaneously"};
  if (!rename && !reprioritise) {
    if (collapse) {
      group->collapsed = body.collapsed;
      // Meta groups keep their flag apart from the ordinary groups, hence the two ways to store
      // it. The save that follows collects from both.
      if (group->isMetaGroup) {
        storage_->SetMetaGroupCollapsed(id, body.collapsed);
      } else {
        storage_->PutGroup(*group);
      }
      SaveCollapsedMap();
    }
    return {};
  }
  if (reprioritise) {
    if (group->isMetaGroup)
      return ChatFailure{ChatError::kLocked, "cannot change the priority of a meta group"};
    ChatResult<> done = AwaitAnswer(services_, SetGroupPriority(group->name, body.priority));
    if (done.Is(ChatError::kTimeout)) {
      runtime::Log(kLogError, kLogDbg, "timeout occurred while moving group %s",
                   group->name.c_str());
    }
    if (!done.ok()) return done;
    ChatStorage::EditScope scope(*storage_);
    // Read afresh after the wait, so that only the priority is replaced and a name or flag changed
    // meanwhile survives.
    if (std::optional<GroupResource> current = storage_->FindGroupById(id)) {
      current->priority = body.priority;
      storage_->PutGroup(*current);
    }
    return {};
  }
  if (group->isMetaGroup)
    return ChatFailure{ChatError::kLocked, "cannot change the name of a meta group"};
  // The merge relies on the default group keeping its name.
  if (id == 0)
    return ChatFailure{ChatError::kLocked, "cannot change the name of the default group"};
  // The service addresses groups by name, so the old name is needed for its call as well as for
  // putting the group back.
  std::string old_name = group->name;
  // Renamed here at once; put back when the service refuses.
  (void)RenameLocally(id, body.name);
  ChatResult<> done = AwaitAnswer(services_, RenameGroup(old_name, body.name));
  if (done.Is(ChatError::kTimeout)) {
    runtime::Log(kLogError, kLogDbg, "timeout occurred while renaming a group");
  } else if (!done.ok()) {
    runtime::Log(kLogWarn, kLogDbg, "group rename failed, changing back to original");
  }
  // A timeout is undone like a refusal. If the group has gone or has its old name again by now,
  // RenameLocally does nothing.
  if (!done.ok()) (void)RenameLocally(id, old_name);
  return done;
}

ChatResult<> Roster::DeleteGroup(uint32_t id) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  std::optional<GroupResource> group = storage_->FindGroupById(id);
  if (!group) return kInvalidGroup;
  if (id == 0) return ChatFailure{ChatError::kLocked, "cannot delete the default group"};
  // A group is deleted by renaming it to the default group's name, which merges its friends into
  // that group. This is why the default group itself can be neither deleted nor renamed.
  ChatResult<> done = AwaitAnswer(services_, RenameGroup(group->name, kDefaultGroupName));
  if (done.Is(ChatError::kTimeout)) {
    runtime::Log(kLogError, kLogDbg, "timeout occurred while deleting group %s",
                 group->name.c_str());
  }
  if (!done.ok()) return done;
  // The service's push may have moved its friends and removed it already.
  (void)storage_->RemoveGroup(group->name);
  // The map is rebuilt from the groups that remain, so once the roster is loaded the deleted
  // group's flag drops out of the settings here.
  SaveCollapsedMap();
  return {};
}

// Switches a meta group on or off and moves the friends it affects. Any id but the offline group's
// takes the mobile group's name, so callers must pass one of the two.
void Roster::SetMetaGroupEnabled(uint32_t id, bool enabled) {
  // A group that comes back takes its saved collapsed flag.
  const char* name = id == kOfflineGroupId ? kOfflineGroupName : kMobileGroupName;
  binding::BindingProperty saved = settings_.GetValue(kCollapsedKey);
  const binding::BindingProperty* saved_flag = saved.Find(name);
  {
    ChatStorage::EditScope scope(*storage_);
    if (storage_->MetaGroupEnabled(id) == enabled) return;
    // The flag held by the storage is the fallback: it stays when the group is switched off, or
    // when the settings have none saved under this name.
    bool collapsed = storage_->MetaGroupCollapsed(id);
    if (enabled && saved_flag != nullptr) collapsed = saved_flag->AsBool();
    // The group being switched counts with its new state and the other with its present one.
    // Switching offline on while mobile is on places the friends with offline true and mobile
    // true.
    bool offline = id == kOfflineGroupId ? enabled : storage_->offline_group_enabled();
    bool mobile = id == kMobileGroupId ? enabled : storage_->mobile_group_enabled();
    // The friends move first, then the group appears or goes.
    for (FriendEntry entry : storage_->Friends()) {
      uint32_t display = DisplayGroupOf(entry.resource, offline, mobile);
      // Friends whose place does not change are not written back.
      if (display == entry.resource.displayGroupId) continue;
      entry.resource.displayGroupId = display;
      storage_->PutFriend(entry);
    }
    storage_->SwitchMetaGroup(id, enabled, collapsed);
  }
  SaveCollapsedMap();
}

void Roster::OnSettingsLoaded() {
  std::vector<std::string> stale;
  {
    ChatStorage::EditScope scope(*storage_);
    // Before the roster is loaded its groups are unknown, and each saved flag would wrongly count
    // as stale.
    if (!storage_->roster_loaded()) return;
    stale = ApplyCollapsedMap();
  }
  ForgetCollapsedFlags(stale);
}

// Copies the saved flags onto the stored groups and returns the names that match no group. Nothing
// is deleted here; the caller hands the names to ForgetCollapsedFlags after closing its scope.
std::vector<std::string> Roster::ApplyCollapsedMap() {
  std::vector<std::string> stale;
  // Not loaded yet: the map read would be empty and every saved flag look stale.
  if (!settings_.IsReady()) return stale;
  binding::BindingProperty map = settings_.GetValue(kCollapsedKey);
  for (const auto& [key, value] : map.members()) {
    std::string name(key.view());
    // Meta groups may be switched off at this point, which does not make their flags stale.
    // SetMetaGroupEnabled applies those.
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
  if (names.empty() || !settings_.IsReady()) return;
  binding::BindingProperty map = settings_.GetValue(kCollapsedKey);
  bool changed = false;
  // The |= calls Remove for each name even when changed is already true; a short-circuiting ||
  // would stop at the first success.
  for (const std::string& name : names) changed |= map.Remove(name);
  // A failed save is logged and reported by the settings; the map goes with the next save.
  if (changed) (void)settings_.SetValue(kCollapsedKey, map, false);
}

// Writes the whole map anew from the stored groups, so names no longer in use disappear without
// being removed one by one. It opens its own scope for reading, and the callers have closed theirs
// by then.
void Roster::SaveCollapsedMap() {
  if (!settings_.IsReady()) return;
  std::map<std::string, bool> flags;
  bool roster_loaded = false;
  {
    ChatStorage::EditScope scope(*storage_);
    roster_loaded = storage_->roster_loaded();
    for (const GroupResource& group : storage_->Groups()) flags[group.name] = group.collapsed;
    for (uint32_t meta : {kOfflineGroupId, kMobileGroupId}) {
      if (std::optional<GroupResource> group = storage_->MetaGroup(meta))
        flags[group->name] = group->collapsed;
    }
  }
  // A disabled meta group keeps its saved flag for when it comes back, and before the roster
  // every group does: its group is not known yet, not gone.
  binding::BindingProperty previous = settings_.GetValue(kCollapsedKey);
  // Flags collected above win over saved ones. With saved flags for a vanished group and for a
  // switched-off offline group, a loaded roster keeps only the offline one; before loading, both
  // are kept.
  for (const auto& [key, value] : previous.members()) {
    std::string name(key.view());
    bool meta = name == kOfflineGroupName || name == kMobileGroupName;
    if ((meta || !roster_loaded) && flags.count(name) == 0) flags[name] = value.AsBool();
  }
  binding::BindingProperty map = binding::BindingProperty::Structure();
  for (const auto& [name, collapsed] : flags) map[name].SetBool(collapsed);
  // As above.
  (void)settings_.SetValue(kCollapsedKey, map, false);
}

}  // namespace arx::chat
