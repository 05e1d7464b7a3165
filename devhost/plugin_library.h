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

 private:
  PluginLibrary(void* handle, CreateFunction create, std::string path)
      : handle_(handle), create_(create), path_(std::move(path)) {}

  void* handle_;
  CreateFunction create_;
  std::string path_;
};

}  // namespace arx::devhost
