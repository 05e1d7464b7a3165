#include "devhost/plugin_library.h"

#include <dlfcn.h>

namespace arx::devhost {

std::unique_ptr<PluginLibrary> PluginLibrary::Open(const std::string& path, std::string* error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    *error = "cannot load plugin '" + path + "': " + (reason ? reason : "unknown error");
    return nullptr;
  }
  auto create = reinterpret_cast<CreateFunction>(dlsym(handle, "Create"));
  if (create == nullptr) {
    *error = "plugin '" + path + "' has no export named Create";
    dlclose(handle);
    return nullptr;
  }
  return std::unique_ptr<PluginLibrary>(new PluginLibrary(handle, create, path));
}

PluginLibrary::~PluginLibrary() { dlclose(handle_); }

}  // namespace arx::devhost
