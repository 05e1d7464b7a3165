// Reads arbitrary text as YAML and writes what it read as JSON.
#include <cstdint>
#include <string_view>

#include "binding/json_writer.h"
#include "binding/yaml_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace arx::binding;
  BindingResult result = ReadYaml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (result.ok()) WriteJson(result.value());
  return 0;
}
