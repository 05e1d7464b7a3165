// Loads the built plugin library with dlopen and reaches it only through its
// exports, as the client core does.
#pragma once

#include <string>

#include "plx/host_interface.h"

namespace arx::testing {

class PluginLibrary {
 public:
  // Loads `path`; loaded() tells whether that worked and error() why not.
  explicit PluginLibrary(const std::string& path);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  bool loaded() const { return handle_ && create_ && register_callback_ && enable_xml_; }
  const std::string& error() const { return error_; }

  void Create(PluginRegistration* record) const { create_(record); }
  NativeEventXmlCallback RegisterNativeEventCallback(NativeEventXmlCallback callback) const {
    return register_callback_(callback);
  }
  void EnableEventXMLLogTarget() const { enable_xml_(); }

 private:
  void* handle_ = nullptr;
  CreateFunction create_ = nullptr;
  RegisterNativeEventCallbackFunction register_callback_ = nullptr;
  EnableEventXMLLogTargetFunction enable_xml_ = nullptr;
  std::string error_;
};

}  // namespace arx::testing
