/*
 * Answers for the preferences document under its mutex: reports the pending flag and declines an
 * immediate save.
 */
#include "chat/core/settings.h"

namespace arx::chat {

bool Settings::HasUnsavedChanges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return upload_pending_;
}

runtime::Outcome<> Settings::SaveNow() {
  std::lock_guard<std::mutex> lock(mutex_);
  return runtime::Outcome<>::Failure(0, "not ready");
}

}  // namespace arx::chat
