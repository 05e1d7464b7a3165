// Request targets and bodies as the development host reads them from HTTP: percent escapes,
// query strings, path templates, JSON and MessagePack checks, and JSON through NativeValue.
// Each result is checked: a path matches a template here exactly when the plugin's router
// matches it (else the host would route a request to an endpoint that refuses it, or refuse
// one the endpoint would take), and JSON comes back from NativeValue as it went in, through
// both of the host's writers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "devhost/native_value_json.h"
#include "devhost/percent_codec.h"
#include "devhost/request_body.h"
#include "devhost/route_table.h"
#include "runtime/route.h"

namespace {

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

// How many captures a template has: the plugin's router backtracks over them, so that a path
// costs it up to its length to the power of the captures in a row; the comparison keeps to
// templates of two (the plugin's own have one) and the host's matcher alone takes the rest.
size_t Captures(std::string_view templ) {
  size_t count = 0;
  for (char c : templ) count += c == '{';
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace arx::devhost;
  switch (data[0] % 4) {
    case 0: {
      HasValidEscapes(input);
      PercentDecode(input, true);
      ParseQuery(input);
      break;
    }
    case 1: {
      // Template and path split at the first newline.
      size_t split = input.find('\n');
      std::string_view templ = input.substr(0, split);
      std::string_view path = split == std::string_view::npos ? "" : input.substr(split + 1);
      std::string error;
      if (auto parsed = PathTemplate::Parse(templ, &error)) {
        bool matches = parsed->Matches(path);
        if (Captures(templ) <= 2 && path.size() <= 512) {
          arx::runtime::Route route =
              arx::runtime::Route::Compile(arx::runtime::Route::NormalizeTemplate(templ));
          Check(route.Match(path, nullptr) == matches);
        }
      } else {
        Check(!error.empty());  // a refusal always says why
      }
      break;
    }
    case 2:
      CheckMessagePack(input);
      break;
    case 3: {
      rapidjson::Document document;
      std::string error;
      if (ParseJsonText(input, &document, &error)) {
        NativeValue native = JsonToNative(document);
        rapidjson::Document back;
        Check(NativeToJson(native, &back, back.GetAllocator(), &error));
        std::string written;
        Check(WriteNativeJson(native, &written, &error));
        ReleaseHostValue(&native);
        const std::string text = JsonText(document);
        Check(JsonText(back) == text);
        Check(written == text);
      }
      break;
    }
  }
  return 0;
}
