// Reads arbitrary bytes as JSON; what reads back must write and read again to
// the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "binding/json_reader.h"
#include "binding/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace arx::binding;
  BindingResult result = ReadJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!result.ok()) return 0;
  std::string text = WriteJson(result.value());
  BindingResult again = ReadJson(text);
  if (!again.ok()) std::abort();
  // Floats that JSON cannot hold are written as null, so compare texts.
  if (WriteJson(again.value()) != text) std::abort();
  return 0;
}
