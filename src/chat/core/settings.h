// The player's chat preferences document. The preferences store that loads
// and uploads it is not part of this build yet: until it is, the document
// stays as created and nothing is waiting to be uploaded.
#pragma once

#include <mutex>
#include <string>

#include "binding/binding_property.h"
#include "runtime/outcome.h"

namespace arx::runtime {
class AppModule;
}

namespace arx::chat {

class Settings {
 public:
  explicit Settings(runtime::AppModule& app) : app_(app) {}
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // An asynchronous save is waiting or retrying.
  bool HasUnsavedChanges() const;
  // Saves the document at once; fails while no store can take it.
  runtime::Outcome<> SaveNow();

 private:
  runtime::AppModule& app_;
  mutable std::mutex mutex_;
  binding::BindingProperty document_;
  bool upload_pending_ = false;
};

}  // namespace arx::chat
