// What the subscribers of one event receive: one host-owned NativeValue made once and shared
// by every delivery of the event, released when the last delivery is done.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <rapidjson/document.h>

#include "plx/host_interface.h"

namespace arx::devhost {

class EventValue {
 public:
  // The value of JSON that an event arrived with (from the core or over HTTP).
  static std::shared_ptr<const EventValue> FromJson(const rapidjson::Value& json);
  // A plugin's value, copied in the form its JSON would give back (blobs as base64 text,
  // infinities and NaN as empty, unsigned numbers that fit as signed ones, null texts as
  // empty ones), in one block. Null, with the reason in `error`, for what NativeToJson
  // refuses: nesting deeper than kMaxNesting, an unknown kind, an array without items.
  static std::shared_ptr<const EventValue> FromPlugin(const NativeValue& value, std::string* error);

  ~EventValue();
  EventValue(const EventValue&) = delete;
  EventValue& operator=(const EventValue&) = delete;

  const NativeValue& value() const { return value_; }

 private:
  EventValue() = default;

  NativeValue value_{};
  // FromPlugin: the arrays and texts of value_, in one block.
  void* block_ = nullptr;
  // FromJson: value_ is released node by node.
  bool from_json_ = false;
};

}  // namespace arx::devhost
