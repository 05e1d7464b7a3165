/*
 * Compares the request path as a whole with a fixed table and reads the matching file from the
 * folder anew on each call.
 */
#include "devhost/console_files.h"

#include <fstream>
#include <sstream>

namespace arx::devhost {
namespace {

struct Entry {
  const char* path;  // as requested
  const char* name;  // in the console folder
  const char* content_type;
};

constexpr Entry kEntries[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/console/console.css", "console.css", "text/css; charset=utf-8"},
    {"/console/console.js", "console.js", "text/javascript; charset=utf-8"},
};

}  // namespace

ConsoleFiles::Lookup ConsoleFiles::Find(const std::string& path, File* file) const {
  for (const Entry& entry : kEntries) {
    if (path != entry.path) continue;
    // A listed path without a folder is kMissing, not kNotConsole, so the caller can tell it from
    // a path such as "/console/other.js".
    if (folder_.empty()) return Lookup::kMissing;
    std::ifstream in(folder_ + "/" + entry.name, std::ios::binary);
    if (!in) return Lookup::kMissing;
    std::ostringstream text;
    // An empty file inserts no characters, which sets failbit on text only, so the lookup still
    // ends in kFound with empty content.
    text << in.rdbuf();
    if (in.bad()) return Lookup::kMissing;
    file->content = text.str();
    file->content_type = entry.content_type;
    return Lookup::kFound;
  }
  return Lookup::kNotConsole;
}

}  // namespace arx::devhost
