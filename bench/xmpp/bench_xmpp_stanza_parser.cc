// Stream parsing speed on typical traffic: presences whose status carries the escaped
// game-data payload, chat messages and roster pushes, fed in 4096-byte chunks as they
// come off the socket. References in the same run: raw Expat with empty handlers on the
// same bytes (the limit), libstrophe's xmpp_stanza_new_from_string and gloox's streaming
// Parser on the same stanzas.
//
// Each runs five times, interleaved at random (the machines are shared, and a neighbour's
// build slows one run and not the next); the medians are compared. The last line is
// "ratio parser_vs_expat <our stanza rate / raw Expat's>".
#include <benchmark/benchmark.h>
#include <expat.h>
#include <gloox/parser.h>
#include <gloox/tag.h>
#include <gloox/taghandler.h>
#include <strophe.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xmpp_stanza_parser.h"

namespace {

// The corpus mix repeats every ten indices, so 50,000 stanzas are 30,000 presences, 15,000
// messages and 5,000 roster pushes. Keep it a multiple of ten or the shares shift.
constexpr int kStanzas = 50'000;
constexpr size_t kChunk = 4096;

// The stream element opened here is not closed anywhere in the corpus, so each stanza arrives as a
// child of a root that is still open, as on a live connection.
const char kHeader[] =
    "<?xml version='1.0'?><stream:stream from='arx.test' id='3a9c0f' version='1.0' "
    "xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";

// Works byte by byte. The bytes of multi-byte UTF-8 characters match none of the five cases and
// pass through unchanged. Text that is already escaped is escaped again: &apos; comes out as
// &amp;apos;.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Builds the payload as markup in its own right; the caller escapes it before putting it into a
// status. The numbers are drawn from the shared generator, so adding or removing a draw here
// changes the stanzas that follow.
std::string GamePayload(std::mt19937& rng) {
  auto n = [&](int limit) { return std::to_string(rng() % limit); };
  // The status text is split right after \x9f because a hex escape takes in as many hex digits as
  // follow it: joined up, the letter e of the next word would become part of the escape.
  return "<body><profileIcon>" + n(5000) + "</profileIcon><level>" + n(500) + "</level><wins>" +
         n(3000) +
         "</wins><rankedLeagueName>Ivern&apos;s Sentinels</rankedLeagueName>"
         "<rankedLeagueDivision>II</rankedLeagueDivision><rankedLeagueTier>PLATINUM</"
         "rankedLeagueTier>"
         "<rankedLeagueQueue>RANKED_SOLO_5x5</rankedLeagueQueue><rankedWins>" +
         n(900) +
         "</rankedWins><statusMsg>Gr\xc3\xbc\xc3\x9f"
         "e aus M\xc3\xbcnchen \xe2\x9c\x8c</statusMsg>"
         "<gameStatus>inGame</gameStatus><gameQueueType>RANKED_SOLO_5x5</gameQueueType>"
         "<skinname>Ahri</skinname><isObservable>ALL</isObservable><timeStamp>1765640000" +
         n(1000) + "</timeStamp></body>";
}

struct Corpus {
  std::vector<std::string> stanzas;
  std::string stream;  // header and every stanza, as one stream
  // Pointer and length pairs into the buffer of stream. They hold only while that string is
  // neither changed nor replaced, and a copied Corpus would still point into the original's text.
  std::vector<std::pair<const char*, size_t>> chunks;
};

const Corpus& GetCorpus() {
  // Built once, at the first call, and shared by the benchmarks in this program. They fetch it
  // before their timing loops, so the cost of building it is not measured, and the fixed seed
  // gives them identical bytes.
  static const Corpus corpus = [] {
    Corpus c;
    std::mt19937 rng(7);
    for (int i = 0; i < kStanzas; ++i) {
      // The offset keeps the number at eight digits: the draw runs from 0 to 89,999,999, the sum
      // from 10,000,000 to 99,999,999.
      std::string from = "sum" + std::to_string(10000000 + rng() % 90000000) + "@arx.test";
      std::string s;
      switch (i % 10) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
          // Once escaped, the payload is no longer child elements but the character data of one
          // status element, dense with entity references. That makes presences heavy on text
          // handling rather than on element nesting.
          s = "<presence from='" + from + "/RC-" + std::to_string(rng() % 100000) +
              "' to='sum12345678@arx.test/RC-1' id='p_" + std::to_string(i) + "'><show>" +
              (i % 3 ? "chat" : "dnd") + "</show><status>" + Escape(GamePayload(rng)) +
              "</status><priority>0</priority></presence>";
          break;
        case 6:
        case 7:
        case 8:
          s = "<message from='" + from +
              "/RC-2' to='sum12345678@arx.test/RC-1' type='chat' id='m_" + std::to_string(rng()) +
              "'><body>gg wp, one more? &lt;3 \xf0\x9f\x8e\xae</body>"
              "<stamp xmlns='urn:orvolabs:stamp'>2026-12-13T18:00:00.000Z</stamp></message>";
          break;
        default:
          s = "<iq type='set' id='roster_" + std::to_string(i) +
              "' to='sum12345678@arx.test/RC-1'><query xmlns='jabber:iq:roster'><item jid='" +
              from + "' name='Player " + std::to_string(i) +
              "' subscription='both'><group priority='1'>**Default</group><note>duo partner</note>"
              "</item></query></iq>";
      }
      c.stanzas.push_back(std::move(s));
    }
    // The stream has to be complete before the chunks are cut, since appending may move its buffer
    // and leave the pointers dangling.
    c.stream = kHeader;
    for (const std::string& s : c.stanzas) c.stream += s;
    // Cuts fall wherever 4096 bytes end, even inside a tag, an entity or a UTF-8 character, so a
    // parser has to carry state from one chunk to the next. The last chunk takes the rest: 10,000
    // bytes would give 4096, 4096 and 1808.
    for (size_t at = 0; at < c.stream.size(); at += kChunk) {
      c.chunks.emplace_back(c.stream.data() + at, std::min(kChunk, c.stream.size() - at));
    }
    return c;
  }();
  return corpus;
}

class CountingHandler final : public arx::xmpp::XmppStanzaParseHandler {
 public:
  void StartStream(const arx::xmpp::XmlElement&) override {}
  void Stanza(const arx::xmpp::XmlElement& stanza) override {
    ++stanzas;
    // Makes the element's address count as used, so that the compiler cannot treat the delivered
    // stanza as dead.
    benchmark::DoNotOptimize(&stanza);
  }
  void EndStream() override {}
  void XmlError(int code) override { errors++; }
  long stanzas = 0;
  long errors = 0;
};

void BM_ArxStanzaParser(benchmark::State& state) {
  const Corpus& corpus = GetCorpus();
  CountingHandler handler;
  arx::xmpp::XmppStanzaParser parser(handler);
  for (auto _ : state) {
    // Every iteration feeds the stream from its header again. Without the reset, a second XML
    // declaration would arrive in the middle of the open document.
    parser.Reset();
    for (auto [data, size] : corpus.chunks) parser.Parse(data, size, false);
  }
  // The handler outlives the iterations, so its counts add up: after 3 iterations exactly 150,000
  // stanzas are due. One missing or extra stanza, or a single error, voids the run.
  if (handler.errors || handler.stanzas != kStanzas * static_cast<long>(state.iterations())) {
    state.SkipWithError("stanzas lost or refused");
  }
  // Google Benchmark derives items_per_second from this, the counter that RatioReporter looks up.
  // A benchmark that does not set it is left out of the ratios.
  state.SetItemsProcessed(state.iterations() * kStanzas);
  state.SetBytesProcessed(state.iterations() * corpus.stream.size());
}
BENCHMARK(BM_ArxStanzaParser)->Unit(benchmark::kMillisecond);

void BM_RawExpat(benchmark::State& state) {
  const Corpus& corpus = GetCorpus();
  XML_Parser parser = XML_ParserCreate(nullptr);
  long ends = 0;
  for (auto _ : state) {
    XML_ParserReset(parser, nullptr);
    // XML_ParserReset also clears the user data and the handlers, so they are installed anew in
    // each iteration; otherwise the second pass would run with none at all.
    XML_SetUserData(parser, &ends);
    XML_SetElementHandler(
        parser, [](void*, const XML_Char*, const XML_Char**) {},
        [](void* user, const XML_Char*) { ++*static_cast<long*>(user); });
    XML_SetCharacterDataHandler(parser, [](void*, const XML_Char*, int) {});
    for (auto [data, size] : corpus.chunks) XML_Parse(parser, data, static_cast<int>(size), 0);
  }
  XML_ParserFree(parser);
  benchmark::DoNotOptimize(ends);
  state.SetItemsProcessed(state.iterations() * kStanzas);
  state.SetBytesProcessed(state.iterations() * corpus.stream.size());
}
BENCHMARK(BM_RawExpat)->Unit(benchmark::kMillisecond);

void BM_Libstrophe(benchmark::State& state) {
  const Corpus& corpus = GetCorpus();
  xmpp_initialize();
  xmpp_ctx_t* ctx = xmpp_ctx_new(nullptr, nullptr);
  long failed = 0;
  for (auto _ : state) {
    // libstrophe gets each stanza as a complete string, with no stream around it and no chunk
    // borders to bridge.
    for (const std::string& s : corpus.stanzas) {
      xmpp_stanza_t* stanza = xmpp_stanza_new_from_string(ctx, s.c_str());
      // A refused stanza yields a null pointer, so there is nothing to release. It is counted and
      // the loop goes on; the run is marked as failed afterwards.
      if (!stanza) {
        ++failed;
        continue;
      }
      xmpp_stanza_release(stanza);
    }
  }
  if (failed) state.SkipWithError("libstrophe refused stanzas");
  xmpp_ctx_free(ctx);
  xmpp_shutdown();
  state.SetItemsProcessed(state.iterations() * kStanzas);
  state.SetBytesProcessed(state.iterations() * corpus.stream.size());
}
BENCHMARK(BM_Libstrophe)->Unit(benchmark::kMillisecond);

class GlooxCounter final : public gloox::TagHandler {
 public:
  void handleTag(gloox::Tag* tag) override { ++tags; }
  long tags = 0;
};

void BM_GlooxParser(benchmark::State& state) {
  const Corpus& corpus = GetCorpus();
  std::vector<std::string> chunks;
  for (auto [data, size] : corpus.chunks) chunks.emplace_back(data, size);
  GlooxCounter counter;
  long failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // gloox consumes its input strings; the copies are made outside the timing.
    std::vector<std::string> input = chunks;
    // A new parser for each iteration, because the input starts over with the stream header. It is
    // made while the timer is paused.
    gloox::Parser parser(&counter);
    state.ResumeTiming();
    for (std::string& chunk : input) {
      // feed returns -1 on success and the position of the error otherwise, so 0 is already a
      // failure, one at the first character.
      if (parser.feed(chunk) >= 0) ++failed;
    }
  }
  if (failed) state.SkipWithError("gloox refused input");
  state.SetItemsProcessed(state.iterations() * kStanzas);
  state.SetBytesProcessed(state.iterations() * corpus.stream.size());
}
BENCHMARK(BM_GlooxParser)->Unit(benchmark::kMillisecond);

// Prints, after the table, each parser's stanza rate as a share of raw Expat's.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto rate = run.counters.find("items_per_second");
      if (run.error_occurred || rate == run.counters.end()) continue;
      // A single repetition has no aggregates, so the plain run's rate is stored too. With several
      // repetitions the median is reported after them and overwrites what they stored under the
      // same function name.
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
        rates_[run.run_name.function_name] = rate->second.value;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto expat = rates_.find("BM_RawExpat");
    // Without a rate for raw Expat, for instance when a filter left it out, there is nothing to
    // divide by and no ratio is printed.
    if (expat == rates_.end() || expat->second <= 0) return;
    for (const auto& [name, rate] : rates_) {
      std::printf("%-22s %10.0f stanzas/s  %.2f of raw Expat\n", name.c_str(), rate,
                  rate / expat->second);
    }
    // A share of the limit: 200,000 stanzas a second against 400,000 for raw Expat prints 0.50.
    auto ours = rates_.find("BM_ArxStanzaParser");
    if (ours != rates_.end())
      std::printf("ratio parser_vs_expat %.2f\n", ours->second / expat->second);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // Defaults first, so that flags given on the command line win.
  std::vector<char*> args = {argv[0]};
  // Writable arrays rather than literals, because the argument vector holds char pointers. They
  // and args must live until the library has read the flags, as argv points into args from here
  // on.
  char repetitions[] = "--benchmark_repetitions=5";
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  args.push_back(repetitions);
  args.push_back(interleaving);
  args.insert(args.end(), argv + 1, argv + argc);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows and lowers argc. Whatever remains after the program name
  // is an unknown argument and ends the program before anything is run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
