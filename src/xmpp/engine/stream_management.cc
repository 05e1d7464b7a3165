#include "xmpp/engine/stream_management.h"

#include <charconv>
#include <utility>

#include "runtime/log.h"
#include "xmpp/engine/xmpp_engine.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::xmpp {

std::unique_ptr<XmlElement> ParsePrintedStanza(std::string_view printed) {
  // What the stream's root declares, which the printed stanza relies on: the default
  // namespace and the "stream" prefix (an error reply copies a request's attributes in it).
  std::string document =
      "<s xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";
  document.append(printed);
  document += "</s>";
  std::unique_ptr<XmlElement> wrapper = XmlElement::ParseElement(document);
  const XmlElement* stanza = wrapper ? wrapper->FirstChildElement() : nullptr;
  if (stanza == nullptr || stanza->NextSiblingElement() != nullptr) return nullptr;
  return std::make_unique<XmlElement>(*stanza);
}

bool IsCountedStanza(const XmlElement& element) { return IsCountedName(element.Name()); }

bool IsCountedName(const QualifiedName& name) {
  // An element without a namespace is printed without a declaration, so on the stream it is
  // in the default namespace, "jabber:client", as the server counts it.
  if (name.Namespace() != kNsClient && !name.Namespace().empty()) return false;
  const std::string& local = name.LocalPart();
  return local == "message" || local == "presence" || local == "iq";
}

std::vector<std::unique_ptr<XmlElement>> StreamResumption::UnackedStanzas() const {
  std::vector<std::unique_ptr<XmlElement>> stanzas;
  for (const std::string& printed : unacked) {
    if (std::unique_ptr<XmlElement> stanza = ParsePrintedStanza(printed)) {
      stanzas.push_back(std::move(stanza));
    } else {
      // Never so far: whatever was printed reads back. Told rather than lost unseen.
      runtime::Log(runtime::kLogError, runtime::kLogNet,
                   "XMPP stanza of the last session does not read back: %zu bytes",
                   printed.size());
    }
  }
  return stanzas;
}

StreamManagement::StreamManagement(const StreamManagementSettings& settings) : settings_(settings) {
  // What waited for the login goes out counted, so it must always fit.
  if (settings_.max_unacked < kMaxQueuedDuringLogin) settings_.max_unacked = kMaxQueuedDuringLogin;
  // With zero, ShouldRequestAck would hold even when nothing is unasked for.
  if (settings_.ack_request_every == 0) settings_.ack_request_every = 1;
}

void StreamManagement::OnEnableSent() {
  state_ = State::kRequested;
  acked_ = 0;
  unrequested_ = 0;
  unacked_.clear();
  unacked_bytes_ = 0;
}

void StreamManagement::OnEnabled(const XmlElement& enabled) {
  // An answer nobody awaits must not reset the inbound count of a running session.
  if (state_ != State::kRequested) return;
  state_ = State::kEnabled;
  inbound_ = 0;
  const std::string& resume = enabled.GetAttribute(kQnResume);
  // Without a granted resume id_ is not taken from the element.
  if (resume == "true" || resume == "1") id_ = enabled.GetAttribute(kQnId);
  location_ = enabled.GetAttribute(kQnLocation);
  std::optional<uint32_t> max = ParseCount(enabled.GetAttribute(kQnMax));
  // A missing, malformed or too large value becomes 0, meaning the server did not say.
  max_seconds_ = max && *max <= INT32_MAX ? static_cast<int>(*max) : 0;
}

void StreamManagement::OnEnableFailed() {
  state_ = State::kOff;
  unacked_.clear();
  unacked_bytes_ = 0;
  unrequested_ = 0;
}

bool StreamManagement::Resume(const StreamResumption& resumption, uint32_t h) {
  // Unsigned subtraction survives the wrap: with outbound_acked 4294967294 and h 1, handled is 3.
  // The check comes before any member is written, so a refusal changes nothing.
  uint32_t handled = h - resumption.outbound_acked;
  if (handled > resumption.unacked.size()) return false;
  state_ = State::kEnabled;
  id_ = resumption.id;
  location_ = resumption.location;
  max_seconds_ = resumption.max_seconds;
  inbound_ = resumption.inbound_count;
  acked_ = h;
  unacked_.assign(resumption.unacked.begin() + handled, resumption.unacked.end());
  unacked_bytes_ = 0;
  for (const std::string& stanza : unacked_) unacked_bytes_ += stanza.size();
  // They go out again and are to be asked for like new ones.
  unrequested_ = static_cast<uint32_t>(unacked_.size());
  return true;
}

bool StreamManagement::HasRoom(size_t bytes) const {
  // OnStanzaSent does not check these bounds, so ask here before sending.
  return unacked_.size() < settings_.max_unacked &&
         unacked_bytes_ + bytes <= settings_.max_unacked_bytes;
}

bool StreamManagement::OnStanzaSent(std::string printed) {
  unacked_bytes_ += printed.size();
  unacked_.push_back(std::move(printed));
  ++unrequested_;
  // False while <enabled> is still awaited, though the stanzas already add up in unrequested_.
  return ShouldRequestAck();
}

bool StreamManagement::OnAck(uint32_t h) {
  // Modulo 2^32: an h below the last one shows as a huge count and is refused with the rest.
  uint32_t handled = h - acked_;
  // With acked_ 10 and three stanzas kept, h 12 drops two, a repeated h 10 drops none, and h 14 is
  // refused.
  if (handled > unacked_.size()) return false;
  DropAcknowledged(handled);
  return true;
}

void StreamManagement::DropAcknowledged(uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    unacked_bytes_ -= unacked_.front().size();
    unacked_.pop_front();
  }
  acked_ += count;
  // Unasked stanzas are the newest, at the back: with five kept, three of them unasked,
  // acknowledging four leaves one, so the count falls to 1.
  if (unrequested_ > unacked_.size()) unrequested_ = static_cast<uint32_t>(unacked_.size());
}

std::unique_ptr<StreamResumption> StreamManagement::Snapshot() const {
  auto resumption = std::make_unique<StreamResumption>();
  // In other states the id stays empty, which makes resumable() false, but the unacknowledged
  // stanzas are still handed over.
  if (state_ == State::kEnabled) {
    resumption->id = id_;
    resumption->location = location_;
    resumption->max_seconds = max_seconds_;
  }
  resumption->inbound_count = inbound_;
  resumption->outbound_acked = acked_;
  resumption->unacked.assign(unacked_.begin(), unacked_.end());
  return resumption;
}

std::optional<uint32_t> StreamManagement::ParseCount(std::string_view text) {
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [next, error] = std::from_chars(text.data(), end, value);
  // The whole text must be digits: "12x" stops early and 4294967296 is out of range, so both give
  // nullopt.
  if (text.empty() || error != std::errc() || next != end) return std::nullopt;
  return value;
}

}  // namespace arx::xmpp
