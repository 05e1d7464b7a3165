// The own presence, per presence: building the stanza from a full own record
// and printing it, and reading a friend's payload back into game data. A plain
// Expat parse of the same payload text, with handlers that only collect the
// text, runs beside them as the reference; the ratios are printed at the end
// ("x Expat": how many plain parses of the payload take as long as one
// operation).
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chat/core/chat_api_types.h"
#include "chat/core/presence_payload.h"
#include "chat/core/presence_stanza.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::chat {
namespace {

// A player in game with every key the plugin writes, and a status message
// that needs escaping.
Orvo::Client::Api::UserResource InGameRecord() {
  Orvo::Client::Api::UserResource me;
  me.id = 1001;
  me.name = "Ravenholt";
  me.icon = 4021;
  me.availability = "dnd";
  me.statusMessage = "duo queue <ranked> & \"chill\"";
  me.arx = {{"level", "137"},
            {"wins", "139"},
            {"leaves", "4"},
            {"rankedWins", "22"},
            {"rankedLosses", "18"},
            {"rankedLeagueName", "Tidecallers"},
            {"rankedLeagueDivision", "III"},
            {"rankedLeagueTier", "GOLD"},
            {"rankedLeagueQueue", "RANKED_FLEX_TT"},
            {"tier", "UNRANKED"},
            {"gameStatus", "inGame"},
            {"timeStamp", "1797225989332"},
            {"championId", "2"},
            {"skinname", "Tidewarden"},
            {"skinVariant", "4"},
            {"gameQueueType", "NORMAL"},
            {"mapId", "11"},
            {"isObservable", "ALL"},
            {"dropInSpectateGameId", ""}};
  return me;
}

// The payload as a friend receives it: the status text of the stanza.
const std::string& PayloadText() {
  static const std::string text = [] {
    auto stanza = xmpp::XmlElement::ParseElement(BuildPresenceStanza(InGameRecord())->ToString());
    return stanza->ChildText(xmpp::QualifiedName(xmpp::kNsClient, "status"));
  }();
  return text;
}

void BM_BuildAndPrintPresence(benchmark::State& state) {
  const Orvo::Client::Api::UserResource me = InGameRecord();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string wire = BuildPresenceStanza(me)->ToString();
    bytes += wire.size();
    benchmark::DoNotOptimize(wire);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_ParsePresencePayload(benchmark::State& state) {
  const std::string& text = PayloadText();
  size_t keys = 0;
  for (auto _ : state) {
    std::map<std::string, std::string> game_data;
    if (!ParsePresencePayload(text, game_data)) state.SkipWithError("payload did not parse");
    keys += game_data.size();
    benchmark::DoNotOptimize(game_data);
  }
  if (keys != 20 * state.iterations()) state.SkipWithError("keys lost");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Expat alone on the same text: a fresh parser per payload, as a reader of
// one presence at a time needs, collecting the character data.
void BM_ExpatParsePayload(benchmark::State& state) {
  const std::string& text = PayloadText();
  struct Collect {
    size_t elements = 0;
    std::string data;
  } collect;
  for (auto _ : state) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &collect);
    XML_SetElementHandler(
        parser,
        [](void* user, const XML_Char*, const XML_Char**) {
          static_cast<Collect*>(user)->elements++;
        },
        [](void*, const XML_Char*) {});
    XML_SetCharacterDataHandler(parser, [](void* user, const XML_Char* s, int length) {
      static_cast<Collect*>(user)->data.append(s, static_cast<size_t>(length));
    });
    if (XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK) {
      state.SkipWithError("payload did not parse");
    }
    XML_ParserFree(parser);
    collect.data.clear();
  }
  benchmark::DoNotOptimize(collect.elements);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ExpatParsePayload);
BENCHMARK(BM_BuildAndPrintPresence);
BENCHMARK(BM_ParsePresencePayload);

}  // namespace
}  // namespace arx::chat

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Ratio : benchmark::ConsoleReporter {
    // CPU nanoseconds per presence: the machine is shared, so wall time says less.
    std::map<std::string, double> per_item;
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const Run& run : runs) {
        if (run.iterations > 0)
          per_item[run.benchmark_name()] = run.cpu_accumulated_time * 1e9 / run.iterations;
      }
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double expat = reporter.per_item["BM_ExpatParsePayload"];
  if (expat > 0) {
    std::printf("payload of %zu bytes; per presence, as multiples of a plain Expat parse:\n",
                arx::chat::PayloadText().size());
    for (const char* name : {"BM_BuildAndPrintPresence", "BM_ParsePresencePayload"}) {
      double ns = reporter.per_item[name];
      if (ns > 0)
        std::printf("  %s: %.0f ns, %.2f x Expat (%.0f ns)\n", name, ns, ns / expat, expat);
    }
  }
  benchmark::Shutdown();
  return 0;
}
