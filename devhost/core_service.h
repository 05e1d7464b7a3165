// What the core answers to a request for one of its resources, whether the plugin asks
// through the host's request entry or a person asks over HTTP under /core. Besides the
// stored resources it accepts window flashes and telemetry (counted), runs a sanitizer that
// masks the words listed at /sanitizer/v1/words while /sanitizer/v1/status says ready, and
// files player preferences by their type, failing them while
// /arx-player-preferences/v1/store-failing is true.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <rapidjson/document.h>

#include "devhost/core_store.h"

namespace arx::devhost {

struct CoreReply {
  int status = 200;
  JsonValuePtr value;  // null: no value
  std::string error;   // set for every status of 400 and above
};

class CoreService {
 public:
  using ChangeListener = std::function<void(const ResourceChange&)>;

  explicit CoreService(CoreStore& store) : store_(store) {}

  // Called after every change, outside the service's locks.
  void SetChangeListener(ChangeListener listener);

  // method is the HTTP method text; params the request's value (may be null).
  CoreReply Handle(const std::string& method, const std::string& path,
                   const rapidjson::Value* params);

  // Counts of accepted posts ("ux-flash", "telemetry/<event>", "sanitize") and of
  // preference uploads ("preference-upload", "preference-upload-failed").
  std::map<std::string, uint64_t> Counters() const;

  CoreStore& store() { return store_; }

 private:
  void Count(const std::string& what);
  bool Flag(const std::string& path) const;
  CoreReply Sanitize(const rapidjson::Value& request);
  void Notify(const ResourceChange& change);

  CoreStore& store_;
  mutable std::mutex mutex_;
  std::map<std::string, uint64_t> counters_;
  ChangeListener listener_;
};

}  // namespace arx::devhost
