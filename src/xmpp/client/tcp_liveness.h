// What TCP itself does against a dead link on the chat connection: keep-alive probes when the
// connection is idle, and a bound on how long sent bytes may go unacknowledged. Neither helps
// against a path that acknowledges and delivers nothing (the client's liveness probe does).
#pragma once

namespace arx::xmpp {

struct TcpLiveness {
  // Sent bytes unacknowledged this long drop the connection (TCP_USER_TIMEOUT); 0 keeps the
  // system's retransmission limits, which take some 15 minutes.
  int user_timeout_ms = 30000;
  // Keep-alive probes after this long without traffic, this far apart, and this many unanswered
  // before the connection is dropped; an idle time of 0 turns keep-alive off.
  int keep_alive_idle_s = 30;
  int keep_alive_interval_s = 10;
  int keep_alive_count = 3;
};

}  // namespace arx::xmpp
