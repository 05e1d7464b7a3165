// The core's resources that the plugin reads and writes through the host: an in-memory
// map from resource path to JSON value, seeded from a file. Safe to use from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <rapidjson/document.h>

namespace arx::devhost {

using JsonValuePtr = std::shared_ptr<const rapidjson::Document>;

enum class ChangeType { kCreate, kUpdate, kDelete };
const char* ChangeTypeName(ChangeType type);  // "Create", "Update", "Delete"

struct ResourceChange {
  std::string path;
  ChangeType type;
  JsonValuePtr value;  // null for a deletion
};

class CoreStore {
 public:
  // Seed file: {"resources": {"/path": value, ...}}. Replaces nothing that is not named.
  bool LoadSeed(const std::string& json_text, std::string* error);

  JsonValuePtr Get(const std::string& path) const;
  // Sets the value; the change is Create or Update.
  ResourceChange Put(const std::string& path, JsonValuePtr value);
  // Merges an object into the stored one (a null member removes that member); nothing
  // when the resource does not exist.
  std::optional<ResourceChange> Patch(const std::string& path, const rapidjson::Value& patch);
  std::optional<ResourceChange> Remove(const std::string& path);
  std::vector<std::string> Paths() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, JsonValuePtr> resources_;
};

// Copies a JSON value into a fresh immutable document.
JsonValuePtr CopyJson(const rapidjson::Value& value);

}  // namespace arx::devhost
