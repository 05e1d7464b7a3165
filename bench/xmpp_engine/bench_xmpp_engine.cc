// The engine on an open session. Receiving: chat messages fed in 4096-byte
// chunks, dispatched to a consuming handler; references in the same run are the
// stream parser alone on the same bytes (what the engine adds on top of it) and
// raw Expat with empty handlers (the limit). Sending: one chat message printed
// and written per call; the reference is libstrophe turning the same stanza
// into text. Both again with stream management: the server asks for an
// acknowledgement after every 5 of its messages, and acknowledges ours as the
// engine asks, every 16.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <strophe.h>

#include <memory>
#include <string>

#include "xmpp/engine/secret_crypt_string_impl.h"
#include "xmpp/engine/xmpp_auth.h"
#include "xmpp/engine/xmpp_engine_impl.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"
#include "xmpp/xml/xmpp_stanza_parser.h"

namespace {

using namespace arx::xmpp;

// With acknowledgement requests after every fifth message, the traffic carries 4,000 of them
// besides these 20,000 messages.
constexpr int kStanzas = 20'000;
constexpr size_t kChunk = 4096;

// Fed twice during a login, since XMPP starts a new stream after successful authentication.
const char kHeader[] =
    "<stream:stream xmlns:stream='http://etherx.jabber.org/streams' xmlns='jabber:client' "
    "id='1' version='1.0'>";

// Holds no stream header, so whoever feeds it must have opened a stream first. Senders cycle
// through 97 accounts, sum1000 to sum1096. Requests follow the messages with index 4, 9, 14 and so
// on, the last after 19,999.
std::string MakeTraffic(bool ack_requests) {
  std::string text;
  for (int i = 0; i < kStanzas; ++i) {
    text += "<message from='sum" + std::to_string(1000 + i % 97) +
            "@arx.test/QS' to='sum1@arx.test/QS' type='chat' id='m_" + std::to_string(i) +
            "'><body>gg wp, see you in the next game &amp; good luck</body>"
            "<stamp xmlns='urn:x'>2026-12-13 18:00:00.123</stamp></message>";
    if (ack_requests && i % 5 == 4) text += "<r xmlns='urn:xmpp:sm:3'/>";
  }
  return text;
}

// The first call builds both variants, whichever one is asked for. The benchmarks call it before
// their loops, so this stays outside the measurement, and the references remain valid until the
// program ends.
const std::string& Traffic(bool ack_requests = false) {
  static const std::string plain = MakeTraffic(false);
  static const std::string with_requests = MakeTraffic(true);
  return ack_requests ? with_requests : plain;
}

// Drops the bytes and keeps only their number, so sending is measured without any transport.
// BeginTls may stay empty because OpenEngine turns TLS off.
class CountingOutput : public XmppOutputHandler {
 public:
  void Write(const char* bytes, size_t length) override { written += length; }
  void BeginTls(const std::string& domain) override {}
  void CloseTransport() override {}
  size_t written = 0;
};

class Consumer : public XmppStanzaHandler {
 public:
  bool HandleStanza(const XmlElement& stanza) override {
    ++count;
    return true;
  }
  size_t count = 0;
};

void Feed(XmppEngine& engine, const std::string& text) {
  engine.FeedInput(text.data(), text.size());
}

// An engine past its login, with stream management enabled when asked.
std::unique_ptr<XmppEngineImpl> OpenEngine(CountingOutput* output, bool stream_management = false) {
  auto engine = std::make_unique<XmppEngineImpl>();
  auto auth = std::make_unique<XmppAuth>();
  auth->StartPreAuth(Jid("sum1@arx.test"), "", SecretCryptStringImpl("pw"), "", "");
  // The engine is given a bare pointer to the output, so the caller has to keep the output alive
  // for as long as the engine writes. All settings are made before Open.
  engine->AttachOutput(output);
  engine->SetTlsMode(TlsMode::Off);
  engine->SetAccount(Jid("sum1@arx.test"));
  engine->SetResource("QS");
  engine->SetAuthenticator(std::move(auth));
  // Nothing leaves the process: PLAIN may go over the stream without TLS.
  engine->SetAllowUnencryptedAuth(true);
  // Only the off case sets anything; the on case runs with the engine's own default settings.
  if (!stream_management) engine->SetStreamManagement({.enable = false});
  engine->Open();
  // From here on the server's half of a login is played from fixed text, in the order a server
  // would send it: features with PLAIN, success, the restarted stream with its new features, then
  // the answers to bind and session.
  Feed(*engine, std::string(kHeader) +
                    "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                    "<mechanism>PLAIN</mechanism></mechanisms></stream:features>");
  Feed(*engine, "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
  Feed(*engine, std::string(kHeader) +
                    "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
                    "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/>" +
                    (stream_management ? "<sm xmlns='urn:xmpp:sm:3'/>" : "") +
                    "</stream:features>");
  // An iq answer is matched to its request by id, so 0 and 1 have to be the ids the engine gives
  // its bind and session requests. If its numbering or the order of those requests changes, these
  // answers must follow.
  Feed(*engine,
       "<iq type='result' id='0'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
       "<jid>sum1@arx.test/QS</jid></bind></iq>");
  Feed(*engine, "<iq type='result' id='1'/>");
  if (stream_management) Feed(*engine, "<enabled xmlns='urn:xmpp:sm:3' id='s' resume='true'/>");
  return engine;
}

template <typename Sink>
void FeedChunks(const std::string& traffic, Sink sink) {
  // The sink gets pointers into the traffic, not copies. As a template parameter it can be
  // inlined, which keeps the cost of the chunk loop out of the comparison. The last chunk may be
  // shorter than kChunk.
  for (size_t offset = 0; offset < traffic.size(); offset += kChunk) {
    sink(traffic.data() + offset, std::min(kChunk, traffic.size() - offset));
  }
}

void BM_EngineReceive(benchmark::State& state) {
  const bool stream_management = state.range(0) != 0;
  const std::string& traffic = Traffic(stream_management);
  for (auto _ : state) {
    // Each iteration needs an engine with a new session, and the scripted login that opens it runs
    // with the timer paused.
    state.PauseTiming();
    // Declared before the engine, so it is destroyed after it.
    CountingOutput output;
    auto engine = OpenEngine(&output, stream_management);
    Consumer consumer;
    engine->RegisterStanzaHandler(&consumer, 4);
    state.ResumeTiming();
    FeedChunks(traffic,
               [&](const char* bytes, size_t length) { engine->FeedInput(bytes, length); });
    // The count must match exactly. With stream management the traffic also contains 4,000
    // acknowledgement requests, which must not show up as stanzas at the handler. The state check
    // catches a session that ended after the last message.
    if (consumer.count != kStanzas || engine->State() != EngineState::Open) {
      state.SkipWithError("stanzas lost");
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * traffic.size());
  state.SetItemsProcessed(int64_t(state.iterations()) * kStanzas);
}
// Runs the benchmark twice, reported as sm:0 and sm:1.
BENCHMARK(BM_EngineReceive)->ArgName("sm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

class NullStreamHandler : public XmppStanzaParseHandler {
 public:
  void StartStream(const XmlElement& stream) override {}
  void Stanza(const XmlElement& stanza) override { ++count; }
  void EndStream() override {}
  void XmlError(int code) override {}
  size_t count = 0;
};

void BM_ReferenceStanzaParser(benchmark::State& state) {
  const std::string& traffic = Traffic();
  const std::string header = kHeader;
  for (auto _ : state) {
    NullStreamHandler handler;
    XmppStanzaParser parser(handler);
    // The header comes first because the messages need an enclosing root: on its own, the first
    // message would be taken for the root element itself.
    parser.Parse(header.data(), header.size(), false);
    FeedChunks(traffic,
               [&](const char* bytes, size_t length) { parser.Parse(bytes, length, false); });
    if (handler.count != kStanzas) state.SkipWithError("stanzas lost");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * traffic.size());
  state.SetItemsProcessed(int64_t(state.iterations()) * kStanzas);
}
BENCHMARK(BM_ReferenceStanzaParser)->Unit(benchmark::kMillisecond);

void BM_ReferenceExpat(benchmark::State& state) {
  const std::string& traffic = Traffic();
  const std::string header = kHeader;
  for (auto _ : state) {
    // Created and freed within the timed loop, just as the stanza parser is in its own benchmark,
    // so both references include their setup.
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetElementHandler(
        parser, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
    XML_SetCharacterDataHandler(parser, [](void*, const XML_Char*, int) {});
    XML_Parse(parser, header.data(), static_cast<int>(header.size()), 0);
    FeedChunks(traffic, [&](const char* bytes, size_t length) {
      XML_Parse(parser, bytes, static_cast<int>(length), 0);
    });
    XML_ParserFree(parser);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * traffic.size());
  state.SetItemsProcessed(int64_t(state.iterations()) * kStanzas);
}
BENCHMARK(BM_ReferenceExpat)->Unit(benchmark::kMillisecond);

void BM_EngineSend(benchmark::State& state) {
  const bool stream_management = state.range(0) != 0;
  CountingOutput output;
  auto engine = OpenEngine(&output, stream_management);
  // Built once and sent again in each iteration with the same id, so the loop measures sending and
  // not the making of the element.
  XmlElement message{QualifiedName(kQnMessage)};
  message.AppendAttribute(kQnTo, "sum1042@arx.test");
  message.AppendAttribute(kQnType, "chat");
  message.AppendAttribute(kQnId, "m_0000000100000002");
  auto body = std::make_unique<XmlElement>(QualifiedName(kQnBody));
  // The ampersand is plain text here, not markup; in the received traffic the same body is written
  // with an entity.
  body->AppendText("gg wp, see you in the next game & good luck");
  message.AppendChild(std::move(body));
  uint32_t sent = 0;
  for (auto _ : state) {
    engine->Send(message);
    // The server's answer to the engine's request.
    if (stream_management && engine->UnrequestedStanzas() == 0) {
      // sent is raised only at the end of the iteration, hence the + 1: at the sixteenth message
      // it is still 15, and h must be 16. h is the running total of stanzas handled, not the
      // number since the last answer. Without these answers, stanzas awaiting acknowledgement
      // would pile up over the run.
      std::string ack = "<a xmlns='urn:xmpp:sm:3' h='" + std::to_string(sent + 1) + "'/>";
      engine->FeedInput(ack.data(), ack.size());
    }
    ++sent;
  }
  // One check after the loop is enough, because a stream that ended at any point does not return
  // to Open by itself.
  if (engine->State() != EngineState::Open) state.SkipWithError("stream ended");
  benchmark::DoNotOptimize(output.written);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineSend)->ArgName("sm")->Arg(0)->Arg(1);

void BM_ReferenceStropheToText(benchmark::State& state) {
  xmpp_initialize();
  xmpp_ctx_t* ctx = xmpp_ctx_new(nullptr, nullptr);
  // Carries the same type, recipient, id and body as the message in BM_EngineSend, so that both
  // turn the same content into text.
  xmpp_stanza_t* message = xmpp_message_new(ctx, "chat", "sum1042@arx.test", "m_0000000100000002");
  xmpp_message_set_body(message, "gg wp, see you in the next game & good luck");
  size_t written = 0;
  for (auto _ : state) {
    char* text = nullptr;
    size_t length = 0;
    xmpp_stanza_to_text(message, &text, &length);
    written += length;
    // The text is newly allocated by each call and belongs to the caller; it has to go back
    // through the context's own allocator. Allocating and freeing it is part of the measured time.
    xmpp_free(ctx, text);
  }
  benchmark::DoNotOptimize(written);
  // The stanza was made from the context, so it is released before the context is freed.
  xmpp_stanza_release(message);
  xmpp_ctx_free(ctx);
  xmpp_shutdown();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceStropheToText);

}  // namespace

BENCHMARK_MAIN();
