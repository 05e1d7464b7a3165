// Tells the chat service whether the player is active or away, each time the
// player's own availability crosses between the two.
#pragma once

#include <mutex>
#include <string>

#include "chat/core/xmpp_result.h"
#include "xmpp/engine/xmpp_iq_handler.h"
#include "xmpp/xml/jid.h"

namespace arx::chat {

class XmppSession;

class ActivenessReporter : public xmpp::XmppIqHandler {
 public:
  explicit ActivenessReporter(XmppSession& session) : session_(session) {}

  // Every change of the player's own record; `own_address` is the player's
  // bare address. Returns the outcome of the report, or success when nothing
  // needed reporting.
  Orvo::Client::XmppResult OnAvailabilityChanged(const std::string& availability,
                                                 const xmpp::Jid& own_address);
  // The service's answer, on the session's thread.
  void OnIqResponse(xmpp::XmppIqCookie cookie, const xmpp::XmlElement& response) override;

  std::string last_availability() const;

 private:
  XmppSession& session_;
  mutable std::mutex mutex_;  // the record changes on both threads
  std::string last_availability_;
};

}  // namespace arx::chat
