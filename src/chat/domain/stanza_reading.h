// What standard clients and servers vary in the stanzas the chat model reads:
// texts in several languages, and the time of a delivery that was delayed
// (offline storage, a room's history, an archive).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "xmpp/xml/qualified_name.h"

namespace arx::xmpp {
class XmlElement;
}

namespace arx::chat {

inline constexpr char kNsDelay[] = "urn:xmpp:delay";

// Whether `child` is in `language`, the language of the stanza it belongs to:
// its xml:lang is that one (compared ignoring ASCII case), or it carries none.
bool IsInLanguage(const xmpp::XmlElement& child, std::string_view language);

// The child `name` of `stanza` in the stanza's language: the first one whose
// xml:lang is the stanza's own (compared ignoring ASCII case) or that carries
// none; failing that the first one; null when there is none.
const xmpp::XmlElement* ChildInLanguage(const xmpp::XmlElement& stanza,
                                        const xmpp::QualifiedName& name);

// The time, in the client form, that a delay element (XEP-0203) among the
// children of `element` gives; nullopt when it carries none that reads as a
// time.
std::optional<std::string> DelayStamp(const xmpp::XmlElement& element);

}  // namespace arx::chat
