/*
 * Words a skipped stanza for people and for counting. ReasonName gives a short fixed label and
 * Describe a longer phrase, both chosen by the same reason code, while Shown keeps the peer's
 * texts from making that phrase arbitrarily long.
 */
#include "xmpp/xml/skipped_stanza.h"

#include "xmpp/xml/xml_parse_context.h"

namespace arx::xmpp {
namespace {

// A peer chooses these texts: a report shows their start only, cut where a character begins.
std::string Shown(const std::string& text) {
  constexpr size_t kShown = 128;
  if (text.size() <= kShown) return text;
  // Beyond 128 bytes, text[128] exists. If a two-byte character fills bytes 127 and 128, the cut
  // moves back to 127 and drops that character whole.
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

}  // namespace

const char* SkippedStanza::ReasonName() const {
  switch (reason) {
    case kXmlErrorTooLarge:
    // Both size bounds share this label; only Describe tells bytes from nodes.
    case kXmlErrorTooManyNodes:
      return "too-large";
    case kXmlErrorTooDeep:
      return "too-deep";
    default:
      return "unreadable-name";
  }
}

std::string SkippedStanza::Describe() const {
  std::string text = name.LocalPart().empty() ? std::string("stanza") : Shown(name.LocalPart());
  if (!id.empty()) text += " '" + Shown(id) + "'";
  if (!from.empty()) text += " from '" + Shown(from) + "'";
  text += " of " + std::to_string(bytes) + " bytes";
  switch (reason) {
    case kXmlErrorTooLarge:
      text += ", beyond the " + std::to_string(bound) + " a stanza may take";
      break;
    case kXmlErrorTooManyNodes:
      text += ", with more than the " + std::to_string(bound) +
              " elements and attributes a stanza may have";
      break;
    case kXmlErrorTooDeep:
      text += ", nested deeper than the " + std::to_string(bound) + " elements a stanza may have";
      break;
    // No number here: bound has a meaning only for the three limits above.
    default:
      text += ", with a name whose prefix is not declared or an attribute given twice";
      break;
  }
  return text;
}

}  // namespace arx::xmpp
