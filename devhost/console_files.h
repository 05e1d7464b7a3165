// The web console's static files. Only the files of a fixed list are served, each read from
// the console folder when asked for, so that no request path ever names a file of its own.
#pragma once

#include <optional>
#include <string>

namespace arx::devhost {

class ConsoleFiles {
 public:
  struct File {
    std::string content;
    std::string content_type;
  };
  enum class Lookup { kNotConsole, kFound, kMissing };

  // `folder` holds index.html, console.css and console.js; empty serves nothing.
  explicit ConsoleFiles(std::string folder) : folder_(std::move(folder)) {}

  // Whether `path` (as sent, before any decoding) is one of the console's; only then is
  // `file` filled, from the folder as it is now.
  Lookup Find(const std::string& path, File* file) const;
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

}  // namespace arx::devhost
