/*
 * Opens a shared library and looks up its three exports once, when the holder is built. Create is
 * required; the other two may be missing, and their wrappers test for null before calling.
 * Function pointers handed out are usable only while the holder keeps the library open.
 */
#include "devhost/plugin_library.h"

#include <dlfcn.h>

namespace arx::devhost {

std::unique_ptr<PluginLibrary> PluginLibrary::Open(const std::string& path, std::string* error) {
  // RTLD_NOW makes unresolved symbols fail here, with a message, instead of at a later call into
  // the plugin.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    *error = "cannot load plugin '" + path + "': " + (reason ? reason : "unknown error");
    return nullptr;
  }
  // The holder owns the handle before Create is checked, so the early return below closes the
  // library too.
  std::unique_ptr<PluginLibrary> library(new PluginLibrary(handle, path));
  if (library->create_ == nullptr) {
    *error = "plugin '" + path + "' has no export named Create";
    return nullptr;
  }
  return library;
}

PluginLibrary::PluginLibrary(void* handle, std::string path)
    : handle_(handle),
      create_(reinterpret_cast<CreateFunction>(dlsym(handle, "Create"))),
      register_callback_(reinterpret_cast<RegisterNativeEventCallbackFunction>(
          dlsym(handle, "RegisterNativeEventCallback"))),
      enable_xml_(reinterpret_cast<EnableEventXMLLogTargetFunction>(
          dlsym(handle, "EnableEventXMLLogTarget"))),
      path_(std::move(path)) {}

NativeEventXmlCallback PluginLibrary::RegisterNativeEventCallback(
    NativeEventXmlCallback callback) const {
  return register_callback_ == nullptr ? nullptr : register_callback_(callback);
}

void PluginLibrary::EnableEventXMLLogTarget() const {
  if (enable_xml_ != nullptr) enable_xml_();
}

PluginLibrary::~PluginLibrary() { dlclose(handle_); }

}  // namespace arx::devhost
