// Server bytes of any shape into an engine: during the login, or (with the low
// bit of the first byte set) after a canned login, so that stanza dispatch, IQ
// matching and error replies see the input too. Bit 1 gives the engine a session
// to resume: the canned login then stops where <resume> went out, and the input
// answers it (a refusal goes on to bind a fresh session, whose answers the input
// gives too). Bit 2 has the canned login offer stream management and enable it,
// so that acknowledgements and requests meet the input; with bit 3 as well the
// canned login leaves the <enable> unanswered, so that the input's answer meets
// the engine while it waits (a refusal then). The second byte sets the chunk
// size, so the same bytes also arrive split at odd places.
//
// The bounds are small here, so that stanzas past them (skipped whole) are within
// reach of short inputs.
//
// The target checks what the engine promises whatever the input:
//   - what it wrote is well-formed XML, stream by stream (each restart begins one);
//   - every stanza it keeps unacknowledged (those a refused resume gave back among them,
//     while they are not taken) reads back, and none is past the outbound bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "xmpp/engine/secret_crypt_string_impl.h"
#include "xmpp/engine/stream_management.h"
#include "xmpp/engine/xmpp_auth.h"
#include "xmpp/engine/xmpp_engine_impl.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"
#include "xmpp/xml/xmpp_stanza_parser.h"

namespace {

using namespace arx::xmpp;

constexpr size_t kStanzaBound = 2048;
constexpr size_t kAnswerBound = 8192;
constexpr size_t kOutboundBound = 4096;

// Keeps what the engine writes, to be checked afterwards.
class Transport : public XmppOutputHandler {
 public:
  void Write(const char* bytes, size_t length) override { written.append(bytes, length); }
  void BeginTls(const std::string& domain) override {}
  void CloseTransport() override {}
  std::string written;
};

// Consumes messages and answers every other IQ request itself.
class Handler : public XmppStanzaHandler, public XmppIqHandler {
 public:
  explicit Handler(XmppEngine& engine) : engine_(engine) {}
  bool HandleStanza(const XmlElement& stanza) override {
    if (stanza.Name() == kQnMessage) return true;
    if (stanza.Name() == kQnIq && (++count_ & 1) != 0) {
      engine_.SendErrorReply(stanza, StanzaErrorCondition::ServiceUnavailable, "busy");
      return true;
    }
    return false;
  }
  void OnIqResponse(XmppIqCookie cookie, const XmlElement& response) override {}

 private:
  XmppEngine& engine_;
  int count_ = 0;
};

// Parses the client's side of the streams: every error is a fault of the engine.
class OutputChecker : public XmppStanzaParseHandler {
 public:
  void StartStream(const XmlElement&) override {}
  void Stanza(const XmlElement& stanza) override {}
  void EndStream() override {}
  void XmlError(int code) override { std::abort(); }
  void StanzaSkipped(const SkippedStanza&) override { std::abort(); }
};

void CheckOutput(const std::string& written, const std::string& header) {
  // Each stream header begins a new document. The header as the engine writes it, line end
  // included: a stanza may carry an element of that name, copied into a reply.
  size_t start = written.find(header);
  if (start == std::string::npos) return;
  while (start != std::string::npos) {
    size_t next = written.find(header, start + header.size());
    std::string stream =
        written.substr(start, next == std::string::npos ? std::string::npos : next - start);
    OutputChecker checker;
    XmppStanzaParser parser(checker);
    parser.SetMaxStanzaSize(1 << 24);
    parser.SetMaxStanzaDepth(1 << 20);
    parser.Parse(stream.data(), stream.size(), false);
    start = next;
  }
}

void CheckReadsBack(const std::vector<std::string>& printed) {
  for (const std::string& stanza : printed) {
    if (stanza.size() > kOutboundBound) std::abort();
    if (ParsePrintedStanza(stanza) == nullptr) std::abort();
  }
}

const char kLogin[] =
    "<stream:stream xmlns:stream='http://etherx.jabber.org/streams' xmlns='jabber:client' "
    "id='1' version='1.0'><stream:features><mechanisms "
    "xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism></mechanisms>"
    "</stream:features>";
const char kSuccess[] = "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>";
const char kBind[] =
    "<stream:stream xmlns:stream='http://etherx.jabber.org/streams' xmlns='jabber:client' "
    "id='2' version='1.0'><stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
    "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></stream:features>";
const char kBindWithSm[] =
    "<stream:stream xmlns:stream='http://etherx.jabber.org/streams' xmlns='jabber:client' "
    "id='2' version='1.0'><stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
    "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/><sm xmlns='urn:xmpp:sm:3'/>"
    "</stream:features>";
const char kEnabled[] = "<enabled xmlns='urn:xmpp:sm:3' id='s' resume='true' max='60'/>";
const char kBound[] =
    "<iq type='result' id='0'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
    "<jid>u@arx.test/r</jid></bind></iq>";
const char kSession[] = "<iq type='result' id='1'/>";

void Feed(XmppEngine& engine, const char* text) {
  engine.FeedInput(text, std::char_traits<char>::length(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  bool open_first = (data[0] & 1) != 0;
  bool resume = (data[0] & 2) != 0;
  bool stream_management = (data[0] & 4) != 0;
  bool enable_unanswered = (data[0] & 8) != 0;
  size_t chunk = data[1] == 0 ? size : data[1];
  data += 2;
  size -= 2;

  Transport transport;
  XmppEngineImpl engine;
  auto auth = std::make_unique<XmppAuth>();
  auth->StartPreAuth(Jid("u@arx.test"), "", SecretCryptStringImpl("pw"), "", "");
  engine.AttachOutput(&transport);
  engine.SetTlsMode(TlsMode::Optional);
  engine.SetAccount(Jid("u@arx.test"));
  engine.SetResource("r");
  engine.SetAuthenticator(std::move(auth));
  // Nothing leaves the process, and the login's later steps stay reachable without TLS.
  engine.SetAllowUnencryptedAuth(true);
  // Ids the input can name: "0" for the bind, "1" for the session.
  engine.SetLoginIdSource([&engine] { return engine.NewId(); });
  engine.SetMaxStanzaSize(kStanzaBound);
  engine.SetMaxAnswerSize(kAnswerBound);
  engine.SetMaxOutboundStanzaSize(kOutboundBound);
  if (resume) {
    auto resumption = std::make_shared<StreamResumption>();
    resumption->id = "s";
    resumption->inbound_count = 0xFFFFFFFE;  // counts wrap in the input's hands
    resumption->outbound_acked = 0xFFFFFFFF;
    resumption->unacked = {"<message to=\"a@arx.test\" id=\"1\"><body>1</body></message>",
                           "<iq type=\"error\" to=\"b@arx.test/x\" id=\"2\" stream:p=\"1\"/>",
                           "<presence/>"};
    resumption->bound_jid = Jid("u@arx.test/r");
    resumption->broken_at = 0xFFFFFFFE;
    engine.SetResumption(std::move(resumption));
  }
  Handler handler(engine);
  engine.RegisterStanzaHandler(&handler, 3);
  engine.Open();

  XmlElement request{QualifiedName(kQnIq)};
  request.AppendAttribute(kQnType, "get");
  request.AppendAttribute(kQnId, "q");
  XmppIqCookie cookie = nullptr;
  engine.SendIqRequest(request, &handler, &cookie);

  if (open_first && resume) {
    for (const char* step : {kLogin, kSuccess, kBindWithSm}) Feed(engine, step);
  } else if (open_first) {
    for (const char* step :
         {kLogin, kSuccess, stream_management ? kBindWithSm : kBind, kBound, kSession}) {
      Feed(engine, step);
    }
    if (stream_management && !enable_unanswered) Feed(engine, kEnabled);
  }
  for (size_t offset = 0; offset < size; offset += chunk) {
    size_t length = size - offset < chunk ? size - offset : chunk;
    engine.FeedInput(reinterpret_cast<const char*>(data) + offset, length);
  }

  CheckOutput(transport.written, engine.StreamHeader());
  // Before the refused resume's stanzas are taken: a session that cannot be resumed tells them
  // among its unacknowledged ones.
  if (std::unique_ptr<StreamResumption> left = engine.Resumption()) CheckReadsBack(left->unacked);
  (void)engine.TakeReturnedStanzas();
  return 0;
}
