// Request paths against the kinds of templates endpoints use, then decoding of
// every capture.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/route.h"

using arx::runtime::Route;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the templates are compiled on the first input and reused for later ones.
  static const Route routes[] = {
      Route::Compile("/arx-chat/v1/friends/{id}"),
      Route::Compile("/arx-chat/v1/conversations/{id}/messages/{mid}"),
      Route::Compile("/files/{+path}"),
      Route::Compile("/files/{+path}/end/{name}"),
      Route::Compile("/a/{x}.{y}"),
      Route::Compile("/anchor/{#frag}"),
      Route::Compile("/arx-chat/v1/me"),
  };
  std::string_view path(reinterpret_cast<const char*>(data), size);
  // One object serves all routes, so captures left over from an earlier match would be counted in
  // the total below.
  Route::Captures captures;
  for (const Route& route : routes) {
    if (!route.Match(path, &captures)) continue;
    size_t total = 0;
    for (const auto& [name, value] : captures) {
      std::string decoded = Route::PercentDecode(value);
      // Decoding may shrink a value but not grow it: "%41" is three bytes and becomes one.
      if (decoded.size() > value.size()) __builtin_trap();
      total += value.size();
    }
    // Captures are separate pieces of the path: "/a/b.c" has 6 bytes and gives "b" and "c", a
    // total of 2.
    if (total > path.size()) __builtin_trap();
  }
  Route::PercentDecode(path);
  return 0;
}
