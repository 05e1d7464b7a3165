// What a parse handler may ask of the parser while it handles an event.
#pragma once

#include <cstdint>
#include <string_view>

#include "xmpp/xml/qualified_name.h"

namespace arx::xmpp {

// Error codes are Expat's own, and two of the parser's for input that is well formed but
// beyond what a reader will hold; those lie far past Expat's range.
inline constexpr int kXmlErrorSyntax = 2;              // XML_ERROR_SYNTAX
inline constexpr int kXmlErrorIncorrectEncoding = 19;  // XML_ERROR_INCORRECT_ENCODING
inline constexpr int kXmlErrorTooLarge = 1001;         // an element beyond the size bound
inline constexpr int kXmlErrorTooDeep = 1002;          // an element beyond the depth bound
inline constexpr int kXmlErrorTooManyNodes = 1003;  // beyond the bound of elements and attributes

class XmlParseContext {
 public:
  virtual ~XmlParseContext() = default;
  // Resolves a name as it appeared ("prefix:local" or "local") against the namespace
  // declarations in scope. The empty name means the prefix is not bound.
  virtual QualifiedName ResolveName(const char* name, bool is_attribute) const = 0;
  // ResolveName without copies: `ns` views the namespace as the context keeps it, valid
  // until the namespaces in scope change, and `local_part` the rest of `name`. False where
  // ResolveName gives the empty name.
  virtual bool ResolveNameParts(const char* name, bool is_attribute, std::string_view* ns,
                                std::string_view* local_part) const = 0;
  // Records the error unless one is recorded already; no events follow, and the error is
  // reported once the current chunk is done.
  virtual void RaiseError(int code) = 0;
  // Where the current event begins: line from 1, column from 0, byte offset from the start
  // of the input. Any argument may be null.
  virtual void GetPosition(unsigned long* line, unsigned long* column,
                           unsigned long* byte_offset) const = 0;
};

}  // namespace arx::xmpp
