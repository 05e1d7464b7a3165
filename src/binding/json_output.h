// JSON text being written, compact or indented, by values and by native records
// that write themselves without a value first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "binding/binding_property.h"

namespace arx::binding {

// Blobs are written as base64 strings, enumerations by name when their type
// knows the number, floats that JSON cannot express (infinities, NaN) as null.
class JsonOutput {
 public:
  explicit JsonOutput(bool indented);
  ~JsonOutput();
  JsonOutput(const JsonOutput&) = delete;
  JsonOutput& operator=(const JsonOutput&) = delete;

  void Null();
  void Bool(bool value);
  void Int64(int64_t value);
  void Uint64(uint64_t value);
  void Double(double value);
  void String(std::string_view text);
  void Key(std::string_view name);
  void StartObject();
  void EndObject();
  void StartArray();
  void EndArray();
  // A whole value.
  void Value(const BindingProperty& value);

  // The text, every line feed of an indented text replaced by `line_break`
  // unless it is "\n".
  std::string Take(std::string_view line_break);

 private:
  struct Writers;
  std::unique_ptr<Writers> writers_;
  bool indented_;
};

}  // namespace arx::binding
