// The XML names of the chat service's stanzas that the chat model reads and
// writes, beside the client's own of xmpp/xml/xml_names.h.
#pragma once

#include "xmpp/xml/xml_names.h"

namespace arx::chat {

inline constexpr char kNsOrvoRoster[] = "jabber:iq:orvolabs:roster";
inline constexpr char kNsArchive[] = "jabber:iq:orvolabs:archive";
inline constexpr char kNsArchiveList[] = "jabber:iq:orvolabs:archive:list";
inline constexpr char kNsArchiveRead[] = "jabber:iq:orvolabs:archive:read";
inline constexpr char kNsForward[] = "urn:xmpp:forward:0";
inline constexpr char kNsMuc[] = "http://jabber.org/protocol/muc";
inline constexpr char kNsMucUser[] = "http://jabber.org/protocol/muc#user";
inline constexpr char kNsMucOwner[] = "http://jabber.org/protocol/muc#owner";
inline constexpr char kNsDataForms[] = "jabber:x:data";
// User nicknames (XEP-0172), as a subscription request may carry one.
inline constexpr char kNsNick[] = "http://jabber.org/protocol/nick";
// Blocking command (XEP-0191).
inline constexpr char kNsBlocking[] = "urn:xmpp:blocking";

// The service's time of a message or of a room's message.
inline constexpr xmpp::QualifiedNameConst kQnStamp{"", "stamp"};

}  // namespace arx::chat
