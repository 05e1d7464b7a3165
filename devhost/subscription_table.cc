/*
 * Keeps a map from event name to subscriptions under one mutex, with at most one entry per plugin
 * handle and name. Find returns a copy, so its caller walks the list without the lock, and later
 * changes to the table do not show in it. ResourceEventName uses none of this state.
 */
#include "devhost/subscription_table.h"

#include <algorithm>

namespace arx::devhost {

void SubscriptionTable::Subscribe(const std::string& name, const Subscription& subscription) {
  std::lock_guard lock(mutex_);
  auto& list = by_name_[name];
  for (Subscription& existing : list) {
    if (existing.plugin_handle == subscription.plugin_handle) {
      // Overwriting in place keeps the entry's position in the list.
      existing = subscription;
      return;
    }
  }
  list.push_back(subscription);
}

bool SubscriptionTable::Unsubscribe(const std::string& name, uintptr_t plugin_handle) {
  std::lock_guard lock(mutex_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return false;
  auto& list = it->second;
  auto end = std::remove_if(list.begin(), list.end(), [&](const Subscription& s) {
    return s.plugin_handle == plugin_handle;
  });
  // Must be read before the erase, which invalidates `end`.
  bool removed = end != list.end();
  list.erase(end, list.end());
  // No name keeps an empty list; `list` dangles after this.
  if (list.empty()) by_name_.erase(it);
  return removed;
}

std::vector<Subscription> SubscriptionTable::Find(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = by_name_.find(name);
  return it == by_name_.end() ? std::vector<Subscription>() : it->second;
}

void SubscriptionTable::Clear() {
  std::lock_guard lock(mutex_);
  by_name_.clear();
}

size_t SubscriptionTable::size() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& entry : by_name_) n += entry.second.size();
  return n;
}

std::string ResourceEventName(const std::string& path) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Empty segments are skipped, so "/a//b/" gives "a" and "b".
    if (end > start) segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  // "/chat/v4/presences/x" becomes "OnJsonApiEvent_chat_v4_presences"; a shorter path uses all its
  // segments.
  size_t keep = !segments.empty() && segments[0] == "arx-platform-config" ? 5 : 3;
  std::string name = "OnJsonApiEvent";
  for (size_t i = 0; i < segments.size() && i < keep; ++i) name += "_" + segments[i];
  return name;
}

}  // namespace arx::devhost
