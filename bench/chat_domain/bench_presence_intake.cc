// Presence intake for a 500-friend roster: from the server's bytes, through
// the stream parser, the roster's presence handling and the storage, to the
// friend change converted for publishing. The stream parser alone on the same
// bytes runs beside it as the reference; the ratio is reported as
// "of_parser" (intake rate / parser rate).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "binding/binding_registry.h"
#include "binding/native_conversion.h"
#include "chat/core/chat_api_types_registration.h"
#include "chat/core/chat_plugin_services.h"
#include "chat/core/stanza_sender.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/roster.h"
#include "null_chat_services.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xmpp_stanza_parser.h"

namespace arx::chat {
inline constexpr int kPresences = 20'000;
namespace {

constexpr int kFriends = 500;

constexpr size_t kChunk = 4096;

const char kHeader[] =
    "<?xml version='1.0'?><stream:stream from='arx.test' id='1' version='1.0' "
    "xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";

struct Corpus {
  std::string roster;
  std::string stream;
};

const Corpus& GetCorpus() {
  static const Corpus corpus = [] {
    Corpus c;
    c.roster =
        "<iq xmlns='jabber:client' type='result' id='rst_req_0'>"
        "<query xmlns='jabber:iq:orvolabs:roster'>";
    for (int i = 2; i < kFriends + 2; ++i) {
      c.roster += "<item jid='sum" + std::to_string(i) + "@arx.test' name='p" + std::to_string(i) +
                  "' subscription='both'><group priority='1'>g" + std::to_string(i % 7) +
                  "</group></item>";
    }
    c.roster += "</query></iq>";
    std::mt19937 rng(7);
    const char* shows[] = {"chat", "away", "dnd", "mobile"};
    c.stream = kHeader;
    for (int i = 0; i < kPresences; ++i) {
      int id = 2 + static_cast<int>(rng() % kFriends);
      bool phone = rng() % 4 == 0;
      c.stream += "<presence from='sum" + std::to_string(id) + "@arx.test/" +
                  (phone ? "phone" : "QS") + "'>";
      if (rng() % 10 == 0) {
        c.stream.replace(c.stream.size() - 1, 1, " type='unavailable'/>");
        continue;
      }
      c.stream += std::string("<show>") + shows[phone ? 3 : rng() % 3] +
                  "</show><status>&lt;body&gt;&lt;profileIcon&gt;" + std::to_string(rng() % 5000) +
                  "&lt;/profileIcon&gt;&lt;level&gt;" + std::to_string(rng() % 500) +
                  "&lt;/level&gt;&lt;gameStatus&gt;outOfGame&lt;/gameStatus&gt;&lt;statusMsg&gt;"
                  "gg wp&lt;/statusMsg&gt;&lt;/body&gt;</status>"
                  "<last_online>2026-01-02 03:04:05.678</last_online></presence>";
    }
    return c;
  }();
  return corpus;
}

using testing::NullSender;
using NullServices = testing::NullChatServices;

class PresenceFeed final : public xmpp::XmppStanzaParseHandler {
 public:
  explicit PresenceFeed(Roster* roster) : roster_(roster) {}
  void StartStream(const xmpp::XmlElement&) override {}
  void Stanza(const xmpp::XmlElement& stanza) override {
    ++stanzas;
    if (roster_) roster_->HandlePresence(stanza);
    benchmark::DoNotOptimize(&stanza);
  }
  void EndStream() override {}
  void XmlError(int) override { ++errors; }
  long stanzas = 0;
  long errors = 0;

 private:
  Roster* roster_;
};

// The published events: every changed friend converted as the event
// publisher converts it.
class Publisher : public net::SignalReceiver {
 public:
  explicit Publisher(ChatStorage& storage) {
    RegisterChatApiTypes(registry_);
    storage.FriendChanged.Connect(this, [this](const Orvo::Client::Api::FriendResource& f) {
      binding::BindingResult value = binding::ToBindingProperty(f, &registry_);
      if (value.ok()) ++events;
      benchmark::DoNotOptimize(value);
    });
  }
  long events = 0;

 private:
  binding::BindingRegistry registry_;
};

void Feed(xmpp::XmppStanzaParser& parser, const std::string& stream) {
  for (size_t at = 0; at < stream.size(); at += kChunk)
    parser.Parse(stream.data() + at, std::min(kChunk, stream.size() - at), false);
}

void BM_StanzaParserOnly(benchmark::State& state) {
  const Corpus& corpus = GetCorpus();
  PresenceFeed feed(nullptr);
  xmpp::XmppStanzaParser parser(feed);
  for (auto _ : state) {
    parser.Reset();
    Feed(parser, corpus.stream);
  }
  if (feed.errors || feed.stanzas != kPresences * static_cast<long>(state.iterations()))
    state.SkipWithError("stanzas lost or refused");
  state.SetItemsProcessed(state.iterations() * kPresences);
}

void BM_PresenceIntake(benchmark::State& state) {
  const Corpus& corpus = GetCorpus();
  auto storage = std::make_shared<ChatStorage>();
  storage->SetIdentity(xmpp::Jid("sum1@arx.test/QS"), 1, "me");
  NullSender sender;
  NullServices services;
  Roster roster(sender, storage, services);
  roster.OnIqResponse(nullptr, *xmpp::XmlElement::ParseElement(corpus.roster));
  Publisher publisher(*storage);
  PresenceFeed feed(&roster);
  xmpp::XmppStanzaParser parser(feed);
  for (auto _ : state) {
    parser.Reset();
    Feed(parser, corpus.stream);
  }
  if (feed.errors || storage->Friends().size() != kFriends || publisher.events == 0)
    state.SkipWithError("presences lost");
  state.SetItemsProcessed(state.iterations() * kPresences);
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(publisher.events), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_StanzaParserOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresenceIntake)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace arx::chat

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The ratio is computed from the two runs above in the same process.
  struct Ratio : benchmark::ConsoleReporter {
    double parser = 0, intake = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const Run& run : runs) {
        double rate = run.iterations / run.real_accumulated_time * arx::chat::kPresences;
        if (run.benchmark_name().find("ParserOnly") != std::string::npos) parser = rate;
        if (run.benchmark_name().find("PresenceIntake") != std::string::npos) intake = rate;
      }
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.parser > 0 && reporter.intake > 0) {
    std::printf("presences/s: parser %.0f, intake %.0f; intake/parser ratio %.3f\n",
                reporter.parser, reporter.intake, reporter.intake / reporter.parser);
  }
  benchmark::Shutdown();
  return 0;
}
