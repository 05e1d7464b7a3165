// What the connector drives of the link to the chat service: logins, logouts,
// keep-alives and the resume of a suspended session, with the signals that
// report the link. The session (XmppSession) is the plugin's; the reconnect
// benchmark runs a population of connectors over links of its own.
//
// Threads: every operation may be called on any thread; the signals are
// raised on the connection's thread, never under the link's own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <string>

#include "chat/core/login_credentials.h"
#include "chat/core/xmpp_result.h"
#include "net/signal.h"

namespace arx::chat {

// How the link to the chat service stands.
enum class LinkState : int { kIdle = 0, kConnecting = 1, kOpen = 2, kClosing = 3 };

class ConnectorLink {
 public:
  using Result = Orvo::Client::XmppResult;
  using Multi = net::LocalMultiThreaded;

  virtual ~ConnectorLink() = default;

  // Starts a login; the result is promised for when the session opens or
  // closes. A login while one runs or while connected is answered at once.
  [[nodiscard]] virtual std::future<Result> Login(const std::string& host, uint16_t port,
                                                  bool allow_self_signed,
                                                  const LoginCredentials& credentials) = 0;
  // Gives up a login that took too long, so that the next Login may start.
  virtual void AbandonLogin() = 0;
  // Ends the stream; the close is reported through SessionClosed.
  virtual bool Logout() = 0;
  // False when the link is not open. With an answer deadline the link closes
  // when the service does not answer in time.
  virtual bool SendKeepAlive(std::chrono::milliseconds answer_deadline) = 0;
  virtual LinkState link_state() const = 0;
  // The link dropped unasked and the service keeps the session for a resume.
  virtual bool IsSuspended() const = 0;
  // The last session ended because another login of the account took its
  // place: it is over, and a new login would only push the other one out.
  virtual bool WasReplaced() const = 0;
  // Suspended, and the service's window for the resume has not passed.
  virtual bool CanResume() = 0;
  // Gives the suspended session up; SessionClosed reports the end. False
  // when there is none.
  virtual bool DropResumption() = 0;

  // Bound address as text, player name.
  net::Signal2<const std::string&, const std::string&, Multi> SessionConnected;
  // The reason.
  net::Signal1<const std::string&, Multi> SessionClosed;
  // The link dropped, the session waits for a resume (reason as for closed).
  net::Signal1<const std::string&, Multi> SessionSuspended;
  // The suspended session goes on over a new link.
  net::Signal0<Multi> SessionResumed;
  net::Signal0<Multi> EngineFailed;
};

}  // namespace arx::chat
