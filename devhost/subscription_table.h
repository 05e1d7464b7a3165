// The plugin's event subscriptions, by event name. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plx/host_interface.h"

namespace arx::devhost {

struct Subscription {
  uintptr_t plugin_handle;
  HostEventCallback callback;
  void* user;
  int32_t kind;
};

class SubscriptionTable {
 public:
  // A second subscription of the same plugin to the same name replaces the first.
  void Subscribe(const std::string& name, const Subscription& subscription);
  // False when the plugin had no subscription of that name.
  bool Unsubscribe(const std::string& name, uintptr_t plugin_handle);
  std::vector<Subscription> Find(const std::string& name) const;
  void Clear();
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Subscription>> by_name_;
};

// The event name of a resource path: "OnJsonApiEvent" followed by "_" and each of the
// first three path segments (five under /arx-platform-config).
std::string ResourceEventName(const std::string& path);

}  // namespace arx::devhost
