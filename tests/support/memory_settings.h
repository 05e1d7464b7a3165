// Chat settings kept in memory, for code that runs without a host (tests,
// benchmarks, fuzz targets): saves succeed, nothing is uploaded or announced.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "chat/domain/preferences_store.h"
#include "chat/domain/settings.h"

namespace arx::chat::testing {

class MemoryStore : public PreferencesStore {
 public:
  void Begin() override {}
  bool IsReady() const override { return ready; }
  ChatResult<> Clear() override { return {}; }
  ChatResult<> Save(const binding::BindingProperty&) override {
    ++saves;
    return {};
  }

  bool ready = true;
  int saves = 0;  // synchronous saves; uploads go through the outlet
};

class QuietOutlet : public Settings::Outlet {
 public:
  void DocumentLoaded(const binding::BindingProperty&) override {}
  void DocumentWritten(const binding::BindingProperty&) override {}
  void KeyChanged(const std::string&, const binding::BindingProperty&) override {}
  void KeyRemoved(const std::string&) override {}
  void UploadFailed(const std::string&) override {}
  void ScheduleUpload(uint32_t, std::function<void()>) override {}
};

inline std::shared_ptr<Settings> MemorySettings() {
  return Settings::Create(std::make_shared<MemoryStore>(), std::make_unique<QuietOutlet>());
}

}  // namespace arx::chat::testing
