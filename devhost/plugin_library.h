// A plugin library opened with dlopen; closed when the holder goes.
#pragma once

#include <memory>
#include <string>

#include "plx/host_interface.h"

namespace arx::devhost {

class PluginLibrary {
 public:
  // Nothing, with a message, when the file cannot be loaded or lacks the Create export.
  static std::unique_ptr<PluginLibrary> Open(const std::string& path, std::string* error);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  CreateFunction create() const { return create_; }
  const std::string& path() const { return path_; }

  void Create(PluginRegistration* record) const { create_(record); }
  // The two other exports; a library without them answers null and does nothing.
  NativeEventXmlCallback RegisterNativeEventCallback(NativeEventXmlCallback callback) const;
  void EnableEventXMLLogTarget() const;
  bool has_all_exports() const { return register_callback_ != nullptr && enable_xml_ != nullptr; }

 private:
  PluginLibrary(void* handle, std::string path);

  void* handle_;
  CreateFunction create_ = nullptr;
  RegisterNativeEventCallbackFunction register_callback_ = nullptr;
  EnableEventXMLLogTargetFunction enable_xml_ = nullptr;
  std::string path_;
};

}  // namespace arx::devhost
