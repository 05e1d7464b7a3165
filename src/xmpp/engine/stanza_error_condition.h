// The stanza error conditions used in error replies, with their error type and
// legacy numeric code.
#pragma once

namespace arx::xmpp {

enum class StanzaErrorCondition : int {
  BadRequest = 0,
  Conflict = 1,
  FeatureNotImplemented = 2,
  Forbidden = 3,
  Gone = 4,
  InternalServerError = 5,
  ItemNotFound = 6,
  JidMalformed = 7,
  NotAcceptable = 8,
  NotAllowed = 9,
  PaymentRequired = 10,
  RecipientUnavailable = 11,
  Redirect = 12,
  RegistrationRequired = 13,
  RemoteServerNotFound = 14,
  RemoteServerTimeout = 15,
  ResourceConstraint = 16,
  ServiceUnavailable = 17,
  SubscriptionRequired = 18,
  UndefinedCondition = 19,
  UnexpectedRequest = 20,
};

inline constexpr char kStanzaErrorNamespace[] = "urn:ietf:params:xml:ns:xmpp-stanzas";

struct StanzaErrorInfo {
  const char* condition;  // local name of the condition element
  const char* type;       // "modify", "cancel", "auth" or "wait"
  const char* code;       // legacy numeric code as text
};

// Null for a value outside the enumeration.
const StanzaErrorInfo* FindStanzaErrorInfo(StanzaErrorCondition condition);

}  // namespace arx::xmpp
