// Reads arbitrary bytes as MessagePack and writes what it read as JSON.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "binding/json_writer.h"
#include "binding/msgpack_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace arx::binding;
  size_t consumed = 0;
  BindingResult result = ReadMessagePack(std::span<const uint8_t>(data, size), &consumed);
  if (consumed > size) std::abort();
  if (result.ok()) WriteJson(result.value());
  return 0;
}
