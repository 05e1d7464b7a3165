/*
 * Keeps each resource as a shared pointer to a const document, so readers use a value after the
 * lock is released while writers go on. A change swaps the pointer for a new document and never
 * edits a stored one. Put, Patch and Remove return a description of the change, which the caller
 * can announce once the lock is free.
 */
#include "devhost/core_store.h"

#include "devhost/native_value_json.h"

namespace arx::devhost {
namespace {

// Applies a patch recursively: a null removes the member, an object merges, and another value
// replaces. Patching {"a": 1, "b": {"c": 2}} with {"a": null, "b": {"d": 3}} gives {"b": {"c": 2,
// "d": 3}}.
void MergePatch(rapidjson::Value& target, const rapidjson::Value& patch,
                rapidjson::Document::AllocatorType& allocator) {
  if (!patch.IsObject()) {
    target.CopyFrom(patch, allocator);
    return;
  }
  // An object patch over a number, text or array discards the old value and starts from an empty
  // object.
  if (!target.IsObject()) target.SetObject();
  for (auto it = patch.MemberBegin(); it != patch.MemberEnd(); ++it) {
    auto found = target.FindMember(it->name);
    if (it->value.IsNull()) {
      if (found != target.MemberEnd()) target.RemoveMember(found);
    } else if (found != target.MemberEnd()) {
      MergePatch(found->value, it->value, allocator);
    } else {
      rapidjson::Value key(it->name, allocator);
      rapidjson::Value value;
      // A new member is also built by merging, into a null value, so that nulls nested in it are
      // dropped: {"a": {"b": null, "c": 1}} adds {"a": {"c": 1}}.
      MergePatch(value, it->value, allocator);
      target.AddMember(key, value, allocator);
    }
  }
}

}  // namespace

const char* ChangeTypeName(ChangeType type) {
  switch (type) {
    case ChangeType::kCreate:
      return "Create";
    case ChangeType::kUpdate:
      return "Update";
    case ChangeType::kDelete:
      return "Delete";
  }
  return "";
}

// The copy has its own allocator, so it does not depend on the lifetime of the request's document.
JsonValuePtr CopyJson(const rapidjson::Value& value) {
  auto copy = std::make_shared<rapidjson::Document>();
  copy->CopyFrom(value, copy->GetAllocator());
  return copy;
}

// Checks the paths in a first pass, before the lock is taken, so a seed with one bad path leaves
// the store untouched.
bool CoreStore::LoadSeed(const std::string& json_text, std::string* error) {
  rapidjson::Document seed;
  if (!ParseJsonText(json_text, &seed, error)) {
    *error = "seed is not valid JSON: " + *error;
    return false;
  }
  if (!seed.IsObject() || !seed.HasMember("resources") || !seed["resources"].IsObject()) {
    *error = "seed must be an object with an object member \"resources\"";
    return false;
  }
  const rapidjson::Value& resources = seed["resources"];
  for (auto it = resources.MemberBegin(); it != resources.MemberEnd(); ++it) {
    if (it->name.GetStringLength() == 0 || it->name.GetString()[0] != '/') {
      *error = "seed resource path '" + std::string(it->name.GetString()) + "' must begin with '/'";
      return false;
    }
  }
  std::lock_guard lock(mutex_);
  for (auto it = resources.MemberBegin(); it != resources.MemberEnd(); ++it) {
    // If the seed names a path twice, the later value wins.
    resources_[it->name.GetString()] = CopyJson(it->value);
  }
  return true;
}

JsonValuePtr CoreStore::Get(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = resources_.find(path);
  return it == resources_.end() ? nullptr : it->second;
}

ResourceChange CoreStore::Put(const std::string& path, JsonValuePtr value) {
  std::lock_guard lock(mutex_);
  // The map and the returned change share one document. insert_or_assign tells a new path from a
  // replaced one, which decides between Create and Update.
  auto [it, created] = resources_.insert_or_assign(path, value);
  return {path, created ? ChangeType::kCreate : ChangeType::kUpdate, std::move(value)};
}

std::optional<ResourceChange> CoreStore::Patch(const std::string& path,
                                               const rapidjson::Value& patch) {
  std::lock_guard lock(mutex_);
  auto it = resources_.find(path);
  if (it == resources_.end()) return std::nullopt;
  // The merge works on a private copy, because a reader may still hold the stored document. The
  // lock is kept from lookup to swap, so two patches of one path cannot lose each other's members.
  auto merged = std::make_shared<rapidjson::Document>();
  merged->CopyFrom(*it->second, merged->GetAllocator());
  MergePatch(*merged, patch, merged->GetAllocator());
  it->second = merged;
  return ResourceChange{path, ChangeType::kUpdate, merged};
}

std::optional<ResourceChange> CoreStore::Remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = resources_.find(path);
  if (it == resources_.end()) return std::nullopt;
  resources_.erase(it);
  return ResourceChange{path, ChangeType::kDelete, nullptr};
}

std::vector<std::string> CoreStore::Paths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(resources_.size());
  for (const auto& entry : resources_) out.push_back(entry.first);
  return out;
}

}  // namespace arx::devhost
