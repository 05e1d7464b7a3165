// A stanza the stream parser skipped whole: it passed a bound, or a name in it could not be
// read, while the stream around it stayed well formed. What is kept of it is what the reader
// needs to count it, answer it and report it: its name and addressing, never its content.
#pragma once

#include <cstdint>
#include <string>

#include "xmpp/xml/qualified_name.h"

namespace arx::xmpp {

struct SkippedStanza {
  // Empty when the stanza's own start tag could not be read.
  QualifiedName name;
  std::string from;
  std::string to;
  std::string id;
  std::string type;
  // kXmlErrorTooLarge, kXmlErrorTooManyNodes (elements and attributes), kXmlErrorTooDeep, or
  // kXmlErrorSyntax for a name whose prefix is not declared (or declared for the empty
  // namespace) or an attribute given twice.
  int reason = 0;
  // The input it took, in bytes.
  uint64_t bytes = 0;
  // The bound it passed: bytes for kXmlErrorTooLarge, nodes for kXmlErrorTooManyNodes, levels
  // for kXmlErrorTooDeep.
  uint64_t bound = 0;

  // "too-large", "too-deep" or "unreadable-name".
  const char* ReasonName() const;
  // For the log and the player: "message 'm1' from 'a@b/c' of 1048577 bytes, beyond the
  // 1048576 a stanza may take", and the like.
  std::string Describe() const;
};

}  // namespace arx::xmpp
