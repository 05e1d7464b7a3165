// Stream management (XEP-0198, "urn:xmpp:sm:3") for one stream: the counts of stanzas handled
// each way, modulo 2^32, and the stanzas the server has not acknowledged yet, within a bound;
// and the state that lets a later connection resume the session of this one.
//
// Threads: a StreamManagement belongs to one engine and is used on the connection's thread
// only. A StreamResumption is immutable once built and may be handed to any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xmpp/xml/jid.h"
#include "xmpp/xml/qualified_name.h"

namespace arx::xmpp {

class XmlElement;

// What the client asks of stream management; part of the connection settings.
struct StreamManagementSettings {
  // Enable it after the bind when the server offers it.
  bool enable = true;
  // Ask the server to keep the session when the link drops, for a later resume.
  bool resume = true;
  // Unacknowledged stanzas kept, by count and by printed size: past either bound Send refuses
  // the stanza with QueueFull. The count never goes below what may wait for the login.
  size_t max_unacked = 8192;
  // Room for 64 stanzas of the largest size the server takes.
  size_t max_unacked_bytes = 16 << 20;
  // An acknowledgement is asked for after this many stanzas without one ...
  uint32_t ack_request_every = 16;
  // ... or this long after the first of them (the client's timer; the engine has no clock).
  int ack_request_delay_ms = 500;
};

// What a new connection needs to go on with the session of a closed one, taken from the
// closed connection (XmppClient::Resumption) and handed to the next (ConnectionSettings).
struct StreamResumption {
  // The server's name for the session ("previd"); empty when it cannot be resumed, and then
  // `unacked` only tells what may not have reached the server.
  std::string id;
  // Where the server would rather be reached for the resume ("host:port"); empty when it did
  // not say. The client does not act on it.
  std::string location;
  // How long the server keeps the session after it notices the link gone, in seconds; 0 when
  // it did not say. A resume later than that is refused and the login goes on as fresh.
  int max_seconds = 0;
  // Stanzas handled from the server, modulo 2^32.
  uint32_t inbound_count = 0;
  // The server's count of our stanzas at its last acknowledgement, modulo 2^32; `unacked`
  // are the stanzas after it.
  uint32_t outbound_acked = 0;
  // Stanzas the server has not acknowledged, oldest first, as printed on the stream (in the
  // default namespace "jabber:client", without a declaration of it).
  std::vector<std::string> unacked;
  // The session as the resume restores it: no bind, no session request.
  Jid bound_jid;
  std::map<std::string, std::string> session_values;
  // The server's service discovery features, when the client had learnt them.
  bool server_features_known = false;
  std::vector<std::string> server_features;
  // The server copies the account's other sessions' messages here (XEP-0280): a resumed
  // session keeps the carbons it had.
  bool carbons_enabled = false;
  // Input that was not well-formed XML ended the stream after this many stanzas from the
  // server had been handled: the next one is where it broke. A resumed session that breaks
  // at the same place is not offered for another resume, since the server sends that stanza
  // again at each.
  std::optional<uint32_t> broken_at;

  bool resumable() const { return !id.empty(); }
  // `unacked` as elements, for a caller that sends them again on a fresh session.
  std::vector<std::unique_ptr<XmlElement>> UnackedStanzas() const;
};

// Parses a stanza as printed on the stream; null when it is not one element.
std::unique_ptr<XmlElement> ParsePrintedStanza(std::string_view printed);
// Message, presence and iq in "jabber:client" (or in no namespace, which prints into it):
// what the counters count.
bool IsCountedStanza(const XmlElement& element);
bool IsCountedName(const QualifiedName& name);

class StreamManagement {
 public:
  enum class State {
    kOff,        // not asked for, refused, or not offered
    kRequested,  // <enable> written: our stanzas count; the server's answer is awaited
    kEnabled,    // <enabled> received (or the session resumed): both ways count
  };

  explicit StreamManagement(const StreamManagementSettings& settings);

  State state() const { return state_; }
  bool enabled() const { return state_ == State::kEnabled; }
  // Whether our stanzas are counted and kept.
  bool tracking() const { return state_ != State::kOff; }

  // <enable> went out.
  void OnEnableSent();
  // The server's <enabled>: its stanzas count from here on.
  void OnEnabled(const XmlElement& enabled);
  // The server refused to enable it: off, and what was kept is forgotten, as on a stream
  // without stream management.
  void OnEnableFailed();
  // Continues the session of `resumption`, whose server has handled `h` of our stanzas. False,
  // with nothing changed, when `h` acknowledges more than was sent.
  bool Resume(const StreamResumption& resumption, uint32_t h);

  // Whether a stanza of `bytes` printed bytes fits into the queue of unacknowledged ones.
  bool HasRoom(size_t bytes) const;
  // A counted stanza went out; true when an acknowledgement should be asked for now.
  bool OnStanzaSent(std::string printed);
  // A counted stanza from the server was handled.
  void OnStanzaHandled() { ++inbound_; }
  // The server's <a h=.../>. False when `h` is not within what was sent.
  bool OnAck(uint32_t h);
  // An <r/> went out: the stanzas so far are asked for.
  void OnAckRequested() { unrequested_ = 0; }
  // Enough stanzas went out unasked for that an acknowledgement should be asked for now.
  bool ShouldRequestAck() const {
    return state_ == State::kEnabled && unrequested_ >= settings_.ack_request_every;
  }

  uint32_t inbound_count() const { return inbound_; }
  uint32_t outbound_acked() const { return acked_; }
  uint32_t outbound_sent() const { return acked_ + static_cast<uint32_t>(unacked_.size()); }
  // Stanzas sent since the last <r/>.
  uint32_t unrequested() const { return unrequested_; }
  const std::deque<std::string>& unacked() const { return unacked_; }
  const std::string& id() const { return id_; }

  // The state a new connection needs to resume this session; `id` is empty when the server
  // did not grant a resume.
  std::unique_ptr<StreamResumption> Snapshot() const;

  // Parses an "h" attribute: decimal, within 32 bits.
  static std::optional<uint32_t> ParseCount(std::string_view text);

 private:
  void DropAcknowledged(uint32_t count);

  StreamManagementSettings settings_;
  State state_ = State::kOff;
  std::string id_;
  std::string location_;
  int max_seconds_ = 0;
  uint32_t inbound_ = 0;
  uint32_t acked_ = 0;
  uint32_t unrequested_ = 0;
  std::deque<std::string> unacked_;
  size_t unacked_bytes_ = 0;
};

}  // namespace arx::xmpp
