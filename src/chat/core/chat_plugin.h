// The chat plugin object that the library's Create builds.
#pragma once

#include "runtime/app_module.h"

namespace arx::chat {

class ChatPlugin : public arx::runtime::AppModule {
 public:
  ChatPlugin() = default;
  ~ChatPlugin() override = default;

  void RegisterApi() override {}
  bool Start() override { return true; }
  void Finalize() override { AppModule::Finalize(); }
};

}  // namespace arx::chat
