// Presence intake for a 500-friend roster: from the server's bytes, through
// the stream parser, the roster's presence handling and the storage, to the
// friend change converted for publishing. The stream parser alone on the same
// bytes runs beside it as the reference; the last line is
// "ratio presence_storm_vs_parser <intake rate / parser rate>".
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "binding/binding_registry.h"
#include "binding/native_conversion.h"
#include "chat/core/chat_api_types_registration.h"
#include "chat/core/stanza_sender.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/roster.h"
#include "memory_settings.h"
#include "null_chat_services.h"
#include "presence_corpus.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xmpp_stanza_parser.h"

namespace arx::chat {
namespace {

// Both benchmarks cut the stream into pieces of this size, so the parser gets the same calls in
// each.
constexpr size_t kChunk = 4096;

using testing::NullSender;
using NullServices = testing::NullChatServices;

// Serves both runs: with a null roster it only counts, otherwise it also hands each stanza on. The
// difference between the runs is then the work behind HandlePresence.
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
  // Not owned; the roster has to outlive the feed.
  Roster* roster_;
};

// The published events: every changed friend converted as the event
// publisher converts it.
class Publisher : public net::SignalReceiver {
 public:
  explicit Publisher(ChatStorage& storage) {
    // The types are registered before the signal is connected, because the callback converts with
    // this registry.
    RegisterChatApiTypes(registry_);
    storage.FriendChanged.Connect(this, [this](const Orvo::Client::Api::FriendResource& f) {
      binding::BindingResult value = binding::ToBindingProperty(f, &registry_);
      // Failed conversions are not counted, so if none succeeds the check for zero events fails
      // the run.
      if (value.ok()) ++events;
      benchmark::DoNotOptimize(value);
    });
  }
  long events = 0;

 private:
  binding::BindingRegistry registry_;
};

// Splits the stream without regard to stanza borders, so a stanza may be spread over two calls.
// The last piece is whatever remains.
void Feed(xmpp::XmppStanzaParser& parser, const std::string& stream) {
  for (size_t at = 0; at < stream.size(); at += kChunk)
    parser.Parse(stream.data() + at, std::min(kChunk, stream.size() - at), false);
}

void BM_StanzaParserOnly(benchmark::State& state) {
  const PresenceCorpus& corpus = GetPresenceCorpus();
  PresenceFeed feed(nullptr);
  xmpp::XmppStanzaParser parser(feed);
  for (auto _ : state) {
    // The stream starts from its beginning in each iteration, so state left from the previous pass
    // has to go.
    parser.Reset();
    Feed(parser, corpus.stream);
  }
  // Compares with the total over all iterations, as the feed is never reset.
  if (feed.errors || feed.stanzas != kPresences * static_cast<long>(state.iterations()))
    state.SkipWithError("stanzas lost or refused");
  state.SetItemsProcessed(state.iterations() * kPresences);
}

void BM_PresenceIntake(benchmark::State& state) {
  const PresenceCorpus& corpus = GetPresenceCorpus();
  auto storage = std::make_shared<ChatStorage>();
  storage->SetIdentity(xmpp::Jid("sum1@arx.test/QS"), 1, "me");
  NullSender sender;
  NullServices services;
  std::shared_ptr<Settings> settings = testing::MemorySettings();
  Roster roster(sender, storage, services, *settings);
  // Loads the friends as if the server had answered the roster request. This comes before the
  // publisher connects, so changes raised by the roster itself are not counted as events.
  roster.OnIqResponse(nullptr, *xmpp::XmlElement::ParseElement(corpus.roster));
  Publisher publisher(*storage);
  PresenceFeed feed(&roster);
  xmpp::XmppStanzaParser parser(feed);
  for (auto _ : state) {
    parser.Reset();
    Feed(parser, corpus.stream);
  }
  // Checks that the friend list kept its size and that changes were published. The number of
  // events is not compared with the number of presences.
  if (feed.errors || storage->Friends().size() != kFriends || publisher.events == 0)
    state.SkipWithError("presences lost");
  state.SetItemsProcessed(state.iterations() * kPresences);
  // kAvgIterations divides by the iterations, so the counter shows events per pass over the
  // stream.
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
    // Zero means that no rate was seen, for instance because a filter left the benchmark out; no
    // ratio is printed then.
    double parser = 0, intake = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const Run& run : runs) {
        if (run.run_type != Run::RT_Iteration) continue;  // aggregates of repetitions
        // Passes per second of wall time, times the presences in one pass: 50 iterations in 2 s
        // are 25 x kPresences.
        double rate = run.iterations / run.real_accumulated_time * arx::chat::kPresences;
        // Matches part of the name, so renaming either benchmark function means changing the text
        // here too.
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
    std::printf("ratio presence_storm_vs_parser %.2f\n", reporter.intake / reporter.parser);
  }
  benchmark::Shutdown();
  return 0;
}
