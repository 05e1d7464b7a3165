// Descriptions of native types as the binding layer sees them.
#pragma once

#include <cstdint>

namespace arx::binding {

class RegisteredType;

enum class TypeCode : uint32_t {
  kNone = 0,
  kBool = 1,
  kInt8 = 2,
  kUint8 = 3,
  kInt16 = 4,
  kUint16 = 5,
  kInt32 = 6,
  kUint32 = 7,
  kInt64 = 8,
  kUint64 = 9,
  kFloat = 10,
  kDouble = 11,
  kString = 12,
  kObject = 13,  // a BindingProperty held as is
  kBlob = 14,
  kVector = 15,
  kEnum = 16,
  kStruct = 17,
  kCallback = 18,
  kMap = 19,  // text keys
};

// The word used for a type code in messages ("int32", "vector", ...).
const char* TypeCodeName(TypeCode code);

// A vector's or map's element is described by `element` and the same `type`, so
// an element is never itself a vector or a map.
struct TypeDescriptor {
  TypeCode code = TypeCode::kNone;
  TypeCode element = TypeCode::kNone;
  const RegisteredType* type = nullptr;  // enumerations and records; may be null

  bool operator==(const TypeDescriptor&) const = default;
};

}  // namespace arx::binding
