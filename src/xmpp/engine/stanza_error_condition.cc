/*
 * Maps a stanza error condition to the strings of its error reply by a direct table lookup, with
 * no search. Callers get a pointer into static storage, which they must not free.
 */
#include "xmpp/engine/stanza_error_condition.h"

#include <iterator>

namespace arx::xmpp {
namespace {

// Row order must match the enum values: Gone is 4 and finds row 4, "gone", "modify", "302". A
// condition inserted in one place only would shift every later answer.
constexpr StanzaErrorInfo kConditions[] = {
    {"bad-request", "modify", "400"},
    {"conflict", "cancel", "409"},
    {"feature-not-implemented", "cancel", "501"},
    {"forbidden", "auth", "403"},
    {"gone", "modify", "302"},
    {"internal-server-error", "wait", "500"},
    {"item-not-found", "cancel", "404"},
    {"jid-malformed", "modify", "400"},
    {"not-acceptable", "cancel", "406"},
    {"not-allowed", "cancel", "405"},
    {"payment-required", "auth", "402"},
    {"recipient-unavailable", "wait", "404"},
    {"redirect", "modify", "302"},
    {"registration-required", "auth", "407"},
    {"remote-server-not-found", "cancel", "404"},
    {"remote-server-timeout", "wait", "502"},
    {"resource-constraint", "wait", "500"},
    {"service-unavailable", "cancel", "503"},
    {"subscription-required", "auth", "407"},
    {"undefined-condition", "wait", "500"},
    {"unexpected-request", "wait", "400"},
};

}  // namespace

const StanzaErrorInfo* FindStanzaErrorInfo(StanzaErrorCondition condition) {
  auto index = static_cast<int>(condition);
  if (index < 0 || index >= static_cast<int>(std::size(kConditions))) return nullptr;
  return &kConditions[index];
}

}  // namespace arx::xmpp
