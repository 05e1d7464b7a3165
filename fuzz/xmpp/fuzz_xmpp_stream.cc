// Feeds arbitrary bytes to the stream parser twice: whole, and cut into chunks whose sizes
// come from the input. Both runs must report the same events, stanzas skipped past a bound
// included (with what they took); every stanza must print as XML that parses again, and a
// stanza skipped as too large must have taken more than the bound. The stanza size bound is
// small, so that inputs explore both of its sides and the chunking cannot change where it
// strikes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_parse_context.h"
#include "xmpp/xml/xmpp_stanza_parser.h"

namespace {

using arx::xmpp::XmlElement;

constexpr size_t kMaxStanzaSize = 512;

class Recorder final : public arx::xmpp::XmppStanzaParseHandler {
 public:
  void StartStream(const XmlElement& stream) override { Record("start", stream); }
  void Stanza(const XmlElement& stanza) override { Record("stanza", stanza); }
  void EndStream() override { events.push_back("end"); }
  // Where exactly Expat notices a fault can depend on the chunking; that it does cannot.
  void XmlError(int) override { events.push_back("error"); }
  void StanzaSkipped(const arx::xmpp::SkippedStanza& skipped) override {
    if (skipped.reason == arx::xmpp::kXmlErrorTooLarge && skipped.bytes <= skipped.bound) {
      std::abort();
    }
    events.push_back(std::string("skipped ") + skipped.ReasonName() + " " + skipped.name.Merged() +
                     " id=" + skipped.id + " from=" + skipped.from +
                     " bytes=" + std::to_string(skipped.bytes));
  }

  std::vector<std::string> events;

 private:
  void Record(const char* kind, const XmlElement& element) {
    std::string printed = element.ToString();
    if (!XmlElement::ParseElement(printed)) {
      std::fprintf(stderr, "printed element does not parse: %s\n", printed.c_str());
      std::abort();
    }
    XmlElement copy(element);
    if (copy.ToString() != printed) std::abort();
    events.push_back(std::string(kind) + " " + printed);
  }
};

std::vector<std::string> Parse(const uint8_t* data, size_t size, const uint8_t* cuts,
                               size_t cut_count) {
  Recorder recorder;
  arx::xmpp::XmppStanzaParser parser(recorder);
  parser.SetMaxStanzaSize(kMaxStanzaSize);
  const char* text = reinterpret_cast<const char*>(data);
  size_t at = 0;
  for (size_t i = 0; i < cut_count && at < size; ++i) {
    size_t piece = std::min<size_t>(cuts[i] % 17 + 1, size - at);
    parser.Parse(text + at, piece, false);
    at += piece;
  }
  parser.Parse(text + at, size - at, true);
  // Once failed, the parser stays failed.
  if (!recorder.events.empty() && recorder.events.back() == "error" &&
      parser.Parse("<a/>", 4, false)) {
    std::abort();
  }
  return recorder.events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first bytes choose the chunk sizes; the rest is the stream.
  size_t cut_count = size > 0 ? data[0] % 32 : 0;
  if (size < 1 + cut_count) return 0;
  const uint8_t* cuts = data + 1;
  const uint8_t* stream = data + 1 + cut_count;
  size_t stream_size = size - 1 - cut_count;
  std::vector<std::string> whole = Parse(stream, stream_size, cuts, 0);
  std::vector<std::string> chunked = Parse(stream, stream_size, cuts, cut_count);
  if (whole != chunked) std::abort();
  return 0;
}
