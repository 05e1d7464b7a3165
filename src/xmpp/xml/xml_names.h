// The fixed vocabulary of the stream and of the stanzas, as constants. Building and
// looking up elements by these avoids allocating a name per call.
#pragma once

#include "xmpp/xml/qualified_name_const.h"

namespace arx::xmpp {

// The arrays have static storage, so the views that the names below hold into them stay valid for
// the whole run. XML itself binds the prefix xml to this one, without a declaration.
inline constexpr const char kNsXml[] = "http://www.w3.org/XML/1998/namespace";
inline constexpr const char kNsXmlns[] = "http://www.w3.org/2000/xmlns/";
// Namespaces are compared byte by byte, never fetched or normalised, so a stanza in any other
// namespace, such as jabber:server, does not match the names built on this one.
inline constexpr const char kNsClient[] = "jabber:client";
// Differs from kNsStreams in purpose: this one qualifies the stream's own elements, the other the
// conditions and text inside a stream error.
inline constexpr const char kNsStream[] = "http://etherx.jabber.org/streams";
inline constexpr const char kNsStanzas[] = "urn:ietf:params:xml:ns:xmpp-stanzas";
inline constexpr const char kNsStreams[] = "urn:ietf:params:xml:ns:xmpp-streams";
inline constexpr const char kNsTls[] = "urn:ietf:params:xml:ns:xmpp-tls";
inline constexpr const char kNsSasl[] = "urn:ietf:params:xml:ns:xmpp-sasl";
inline constexpr const char kNsBind[] = "urn:ietf:params:xml:ns:xmpp-bind";
inline constexpr const char kNsSession[] = "urn:ietf:params:xml:ns:xmpp-session";
inline constexpr const char kNsRoster[] = "jabber:iq:roster";
inline constexpr const char kNsPrivacy[] = "jabber:iq:privacy";
// The version is part of the namespace, so elements of another version of the extension simply do
// not match.
inline constexpr const char kNsStreamManagement[] = "urn:xmpp:sm:3";
inline constexpr const char kNsDiscoInfo[] = "http://jabber.org/protocol/disco#info";
inline constexpr const char kNsPing[] = "urn:xmpp:ping";
inline constexpr const char kNsCarbons[] = "urn:xmpp:carbons:2";

// Attributes without a namespace.
inline constexpr QualifiedNameConst kQnXmlns{"", "xmlns"};
// An unprefixed attribute is in no namespace, even under a default one. In "<iq
// xmlns='jabber:client' id='1'>" the element is (jabber:client, iq) but the attribute is ("", id),
// so a lookup with kNsClient would miss it.
inline constexpr QualifiedNameConst kQnTo{"", "to"};
inline constexpr QualifiedNameConst kQnFrom{"", "from"};
inline constexpr QualifiedNameConst kQnId{"", "id"};
inline constexpr QualifiedNameConst kQnType{"", "type"};
inline constexpr QualifiedNameConst kQnVersion{"", "version"};
inline constexpr QualifiedNameConst kQnCode{"", "code"};
inline constexpr QualifiedNameConst kQnName{"", "name"};
inline constexpr QualifiedNameConst kQnJid{"", "jid"};
inline constexpr QualifiedNameConst kQnSubscription{"", "subscription"};
inline constexpr QualifiedNameConst kQnAsk{"", "ask"};
// The attribute of auth that names the chosen mechanism; kQnSaslMechanism is the element that
// offers one.
inline constexpr QualifiedNameConst kQnMechanism{"", "mechanism"};
// In stream management, the count of stanzas handled so far, which wraps to 0 after 4294967295.
inline constexpr QualifiedNameConst kQnH{"", "h"};
inline constexpr QualifiedNameConst kQnPrevId{"", "previd"};
// The attribute of enable and enabled that concerns whether the stream can be resumed; the element
// that asks for a resumption is kQnSmResume.
inline constexpr QualifiedNameConst kQnResume{"", "resume"};
inline constexpr QualifiedNameConst kQnLocation{"", "location"};
inline constexpr QualifiedNameConst kQnMax{"", "max"};
inline constexpr QualifiedNameConst kQnVar{"", "var"};
// The one attribute in this group with a namespace, since it is written with the xml prefix.
inline constexpr QualifiedNameConst kQnXmlLang{kNsXml, "lang"};

// Stream level.
inline constexpr QualifiedNameConst kQnStreamStream{kNsStream, "stream"};
inline constexpr QualifiedNameConst kQnStreamFeatures{kNsStream, "features"};
// Not to be confused with kQnError: a stream error ends the whole stream, a stanza error concerns
// a single stanza.
inline constexpr QualifiedNameConst kQnStreamError{kNsStream, "error"};
inline constexpr QualifiedNameConst kQnStreamsText{kNsStreams, "text"};
inline constexpr QualifiedNameConst kQnTlsStartTls{kNsTls, "starttls"};
// After this answer the TLS handshake begins on the same connection, and a new stream is opened
// inside it.
inline constexpr QualifiedNameConst kQnTlsProceed{kNsTls, "proceed"};
inline constexpr QualifiedNameConst kQnTlsFailure{kNsTls, "failure"};
inline constexpr QualifiedNameConst kQnSaslMechanisms{kNsSasl, "mechanisms"};
inline constexpr QualifiedNameConst kQnSaslMechanism{kNsSasl, "mechanism"};
inline constexpr QualifiedNameConst kQnSaslAuth{kNsSasl, "auth"};
inline constexpr QualifiedNameConst kQnSaslChallenge{kNsSasl, "challenge"};
inline constexpr QualifiedNameConst kQnSaslResponse{kNsSasl, "response"};
inline constexpr QualifiedNameConst kQnSaslAbort{kNsSasl, "abort"};
// Success also calls for a new stream, whose features then offer what comes after authentication,
// such as resource binding.
inline constexpr QualifiedNameConst kQnSaslSuccess{kNsSasl, "success"};
inline constexpr QualifiedNameConst kQnSaslFailure{kNsSasl, "failure"};
inline constexpr QualifiedNameConst kQnBindBind{kNsBind, "bind"};
inline constexpr QualifiedNameConst kQnBindResource{kNsBind, "resource"};
inline constexpr QualifiedNameConst kQnBindJid{kNsBind, "jid"};
inline constexpr QualifiedNameConst kQnSessionSession{kNsSession, "session"};
// Stream management (XEP-0198): nonzas beside the stanzas.
inline constexpr QualifiedNameConst kQnSmFeature{kNsStreamManagement, "sm"};
// Stream limits advertisement (XEP-0478), among the stream features.
inline constexpr char kNsStreamLimits[] = "urn:xmpp:stream-limits:0";
inline constexpr QualifiedNameConst kQnStreamLimits{kNsStreamLimits, "limits"};
// A child element of limits, with the number as its text, not an attribute.
inline constexpr QualifiedNameConst kQnStreamLimitsMaxBytes{kNsStreamLimits, "max-bytes"};
inline constexpr QualifiedNameConst kQnSmEnable{kNsStreamManagement, "enable"};
inline constexpr QualifiedNameConst kQnSmEnabled{kNsStreamManagement, "enabled"};
inline constexpr QualifiedNameConst kQnSmFailed{kNsStreamManagement, "failed"};
inline constexpr QualifiedNameConst kQnSmResume{kNsStreamManagement, "resume"};
inline constexpr QualifiedNameConst kQnSmResumed{kNsStreamManagement, "resumed"};
// Asks the other side for its count; the answer is kQnSmAck, which carries it in kQnH.
inline constexpr QualifiedNameConst kQnSmRequest{kNsStreamManagement, "r"};
inline constexpr QualifiedNameConst kQnSmAck{kNsStreamManagement, "a"};

// Stanzas and their common children.
inline constexpr QualifiedNameConst kQnIq{kNsClient, "iq"};
inline constexpr QualifiedNameConst kQnMessage{kNsClient, "message"};
inline constexpr QualifiedNameConst kQnPresence{kNsClient, "presence"};
// The namespace matters here: FindChild with this name passes over a body element of another
// namespace, such as one from XHTML.
inline constexpr QualifiedNameConst kQnBody{kNsClient, "body"};
inline constexpr QualifiedNameConst kQnSubject{kNsClient, "subject"};
inline constexpr QualifiedNameConst kQnThread{kNsClient, "thread"};
inline constexpr QualifiedNameConst kQnShow{kNsClient, "show"};
inline constexpr QualifiedNameConst kQnStatus{kNsClient, "status"};
// The text is an integer from -128 to 127; a resource with a negative priority gets no messages
// addressed to the bare address.
inline constexpr QualifiedNameConst kQnPriority{kNsClient, "priority"};
inline constexpr QualifiedNameConst kQnError{kNsClient, "error"};
inline constexpr QualifiedNameConst kQnStanzaText{kNsStanzas, "text"};
// Several payloads share the local part "query", and only the namespace tells roster, privacy and
// discovery apart, so a comparison must use the full name.
inline constexpr QualifiedNameConst kQnRosterQuery{kNsRoster, "query"};
inline constexpr QualifiedNameConst kQnRosterItem{kNsRoster, "item"};
inline constexpr QualifiedNameConst kQnRosterGroup{kNsRoster, "group"};
inline constexpr QualifiedNameConst kQnPrivacyQuery{kNsPrivacy, "query"};
inline constexpr QualifiedNameConst kQnDiscoInfoQuery{kNsDiscoInfo, "query"};
inline constexpr QualifiedNameConst kQnDiscoFeature{kNsDiscoInfo, "feature"};
inline constexpr QualifiedNameConst kQnPing{kNsPing, "ping"};
// Shares its local part with kQnSmEnable, but travels inside an iq, whereas that one is sent
// directly on the stream.
inline constexpr QualifiedNameConst kQnCarbonsEnable{kNsCarbons, "enable"};

}  // namespace arx::xmpp
