// Request targets and bodies as the development host reads them from HTTP: percent escapes,
// query strings, path templates, JSON and MessagePack checks, and JSON through NativeValue.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "devhost/native_value_json.h"
#include "devhost/percent_codec.h"
#include "devhost/request_body.h"
#include "devhost/route_table.h"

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
        parsed->Matches(path);
      } else if (error.empty()) {
        __builtin_trap();  // a refusal always says why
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
        NativeToJson(native, &back, back.GetAllocator(), &error);
        ReleaseHostValue(&native);
      }
      break;
    }
  }
  return 0;
}
