/*
 * Sends the chat service an IQ that marks the session active or inactive when the player's
 * availability moves between away and anything else. OnAvailabilityChanged stores the new
 * availability first and then sends. If sending fails, or OnIqResponse later receives an error,
 * the stored value is cleared so that the next change is reported whatever it is. Both methods
 * touch that value under one mutex, which is released before anything is sent.
 */
#include "chat/core/activeness_reporter.h"

#include "chat/core/xmpp_session.h"
#include "runtime/log.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::chat {

using Orvo::Client::XmppResult;
using runtime::kLogDbg;
using runtime::kLogError;

namespace {

constexpr char kNsSessionActivity[] = "jabber:iq:orvolabs:session";

}  // namespace

XmppResult ActivenessReporter::OnAvailabilityChanged(const std::string& availability,
                                                     const xmpp::Jid& own_address) {
  // Every value other than "away" counts as active: after "chat" was reported, "dnd" sends nothing
  // and "away" sends "inactive".
  bool away = availability == "away";
  {
    // Compare and store share one lock, so two threads bringing the same crossing cannot both
    // pass. The block ends before SendIq because OnIqResponse takes this mutex too.
    std::lock_guard<std::mutex> guard(mutex_);
    if (!last_availability_.empty() && (last_availability_ == "away") == away) {
      return XmppResult::Success();
    }
    last_availability_ = availability;
  }
  const char* mode = away ? "inactive" : "active";
  XmppResult result = XmppResult::Success();
  if (session_.link_state() == LinkState::kOpen) {
    xmpp::XmlElement iq(xmpp::QualifiedName(xmpp::kNsClient, "iq"));
    iq.SetAttribute(xmpp::kQnType, "set");
    iq.SetAttribute(xmpp::kQnId, "pn-" + session_.NextId());
    iq.SetAttribute(xmpp::kQnTo, own_address.Bare().ToString());
    auto query =
        std::make_unique<xmpp::XmlElement>(xmpp::QualifiedName(kNsSessionActivity, "query"));
    auto session = std::make_unique<xmpp::XmlElement>(xmpp::QualifiedName("", "session"));
    session->SetAttribute(xmpp::QualifiedName("", "mode"), mode);
    query->AppendChild(std::move(session));
    iq.AppendChild(std::move(query));
    // Ok does not settle the report: an error answer can still reach OnIqResponse, which undoes
    // the stored value.
    xmpp::XmppReturn code = session_.SendIq(iq, this, nullptr);
    if (code != xmpp::XmppReturn::Ok) {
      result = XmppResult::FromReturn(code, "Failed to send activeness IQ");
    }
  } else {
    result = XmppResult::NotConnected();
  }
  if (!result.success) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      last_availability_.clear();
    }
    runtime::Log(kLogError, kLogDbg, "error sending '%s' update '%s - %s'", mode,
                 result.condition.c_str(), result.text.c_str());
  }
  return result;
}

void ActivenessReporter::OnIqResponse(xmpp::XmppIqCookie, const xmpp::XmlElement& response) {
  if (response.GetAttribute(xmpp::kQnType) != "error") return;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    last_availability_.clear();
  }
  runtime::Log(kLogError, kLogDbg, "error returned from activeness update - code: %u",
               XmppResult::FromStanza(response).code);
}

std::string ActivenessReporter::last_availability() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return last_availability_;
}

}  // namespace arx::chat
