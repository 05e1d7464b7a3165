/*
 * Turns type codes into the words used in messages, through a switch without a default, so that a
 * compiler that warns about unhandled enumerators points to a code added without a word. The
 * results are string literals, which callers must not free.
 */
#include "binding/type_descriptor.h"

namespace arx::binding {

const char* TypeCodeName(TypeCode code) {
  switch (code) {
    case TypeCode::kNone:
      return "none";
    case TypeCode::kBool:
      return "bool";
    case TypeCode::kInt8:
      return "int8";
    case TypeCode::kUint8:
      return "uint8";
    case TypeCode::kInt16:
      return "int16";
    case TypeCode::kUint16:
      return "uint16";
    case TypeCode::kInt32:
      return "int32";
    case TypeCode::kUint32:
      return "uint32";
    case TypeCode::kInt64:
      return "int64";
    case TypeCode::kUint64:
      return "uint64";
    case TypeCode::kFloat:
      return "float";
    case TypeCode::kDouble:
      return "double";
    case TypeCode::kString:
      return "string";
    case TypeCode::kObject:
      return "object";
    case TypeCode::kBlob:
      return "blob";
    case TypeCode::kVector:
      return "vector";
    case TypeCode::kEnum:
      return "enum";
    case TypeCode::kStruct:
      return "struct";
    case TypeCode::kCallback:
      return "callback";
    case TypeCode::kMap:
      return "map";
  }
  // Reached only by a number outside the enumeration, such as 20 cast to TypeCode.
  return "unknown";
}

}  // namespace arx::binding
