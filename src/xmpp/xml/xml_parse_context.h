// What a parse handler may ask of the parser while it handles an event.
#pragma once

#include <cstdint>

#include "xmpp/xml/qualified_name.h"

namespace arx::xmpp {

// Error codes are Expat's own; the parser adds no codes of its own beyond these two.
inline constexpr int kXmlErrorSyntax = 2;              // XML_ERROR_SYNTAX
inline constexpr int kXmlErrorIncorrectEncoding = 19;  // XML_ERROR_INCORRECT_ENCODING

class XmlParseContext {
 public:
  virtual ~XmlParseContext() = default;
  // Resolves a name as it appeared ("prefix:local" or "local") against the namespace
  // declarations in scope. The empty name means the prefix is not bound.
  virtual QualifiedName ResolveName(const char* name, bool is_attribute) const = 0;
  // Records the error unless one is recorded already; no events follow, and the error is
  // reported once the current chunk is done.
  virtual void RaiseError(int code) = 0;
  // Where the current event begins: line from 1, column from 0, byte offset from the start
  // of the input. Any argument may be null.
  virtual void GetPosition(unsigned long* line, unsigned long* column,
                           unsigned long* byte_offset) const = 0;
};

}  // namespace arx::xmpp
