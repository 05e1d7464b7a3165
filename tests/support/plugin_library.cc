/*
 * Opens a shared library and looks up three exported functions by name; the pointers stay valid
 * only until the destructor closes the handle.
 */
#include "plugin_library.h"

#include <dlfcn.h>

namespace arx::testing {

PluginLibrary::PluginLibrary(const std::string& path) {
  // RTLD_NOW makes an unresolved function fail here, not at its first call.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = dlerror();
    error_ = why ? why : "dlopen failed";
    return;
  }
  create_ = reinterpret_cast<CreateFunction>(dlsym(handle_, "Create"));
  register_callback_ = reinterpret_cast<RegisterNativeEventCallbackFunction>(
      dlsym(handle_, "RegisterNativeEventCallback"));
  enable_xml_ =
      reinterpret_cast<EnableEventXMLLogTargetFunction>(dlsym(handle_, "EnableEventXMLLogTarget"));
  if (!loaded()) error_ = "missing export in " + path;
}

PluginLibrary::~PluginLibrary() {
  if (handle_) dlclose(handle_);
}

}  // namespace arx::testing
