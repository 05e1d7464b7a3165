// Push parser over Expat. Expat tokenizes with its own namespace processing off; this
// class resolves prefixes itself, so that names keep the prefixes they appeared with and
// declarations on the stream root stay in scope for every stanza. Only restricted XML is
// accepted: a document type or entity declaration is an error.
#pragma once

#include <cstdint>
#include <string_view>

#include "xmpp/xml/namespace_stack.h"
#include "xmpp/xml/xml_parse_context.h"
#include "xmpp/xml/xml_parse_handler.h"
#include "xmpp/xml/xml_text_buffer.h"

struct XML_ParserStruct;

namespace arx::xmpp {

class XmlParser {
 public:
  // The handler is not owned and must outlive the parser.
  explicit XmlParser(XmlParseHandler& handler);
  ~XmlParser();
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  // Feeds one chunk. False once an error has been reported; the handler hears of each
  // error exactly once, and every later chunk is refused until Reset.
  bool Parse(const char* data, size_t length, bool is_final);
  // Starts a new document. A reset requested by the handler while a chunk is being
  // parsed takes effect when that chunk returns; the rest of the chunk is dropped.
  void Reset();

  // Bounds the input the handler may leave unfinished: once an event ends, or the input
  // fed reaches, more than `bytes` past the last MarkComplete, the handler's LimitReached
  // is called, which by default fails parsing with kXmlErrorTooLarge. Expat then never
  // holds more than about twice the bound, however the peer cuts its input. Zero, the
  // default, sets no bound. A handler may change it during an event.
  void SetUnfinishedLimit(size_t bytes) {
    unfinished_limit_ = bytes;
    UpdateUnchecked();
  }
  size_t unfinished_limit() const { return unfinished_limit_; }
  // Called by the handler during an event: the input up to the end of that event is done
  // with, and the bound counts from there.
  void MarkComplete();
  // Where the completed input ends, counted from the start of the document.
  uint64_t completed_offset() const { return complete_; }
  // Where the current event ends (everything fed, between chunks), counted likewise.
  uint64_t event_end() const { return parsing_ ? EventEnd() : fed_; }
  // Whether the handler is called from an event, rather than between chunks.
  bool in_event() const { return parsing_; }
  // While a sink is set, character data is appended to it instead of going to the
  // handler's CharacterData: the short way for a handler that only gathers text, since a
  // run of text with entities in it comes as many small pieces. Null ends that.
  void SetTextSink(XmlTextBuffer* sink);

  // Parses a whole document in one chunk.
  static bool ParseDocument(XmlParseHandler& handler, std::string_view text);
  // Expat's description of an error code.
  static const char* ErrorText(int code);

 private:
  class ParseContext final : public XmlParseContext {
   public:
    explicit ParseContext(XmlParser& parser) : parser_(parser) {}
    QualifiedName ResolveName(const char* name, bool is_attribute) const override;
    bool ResolveNameParts(const char* name, bool is_attribute, std::string_view* ns,
                          std::string_view* local_part) const override;
    void RaiseError(int code) override;
    void GetPosition(unsigned long* line, unsigned long* column,
                     unsigned long* byte_offset) const override;

    NamespaceStack namespaces;
    int error = 0;

   private:
    XmlParser& parser_;
  };

  void CreateExpat();
  void InstallHandlers();
  void ResetState();
  bool Stopped() const { return context_.error != 0 || reset_pending_; }
  // Where the current event ends, counted from the start of the document.
  uint64_t EventEnd() const;
  // Records kXmlErrorTooLarge when the current event ends beyond the bound. No event of
  // the piece being parsed ends past the piece, so while the whole piece lies within the
  // bound nothing needs to be asked of Expat.
  bool EventBeyondLimit() {
    return unfinished_limit_ != 0 && piece_end_ - complete_ > unfinished_limit_ &&
           EventEndsBeyondLimit();
  }
  bool EventEndsBeyondLimit();
  // Text for the sink takes the short way while neither check can fail.
  void UpdateUnchecked() {
    unchecked_ =
        !Stopped() && (unfinished_limit_ == 0 || piece_end_ - complete_ <= unfinished_limit_);
  }

  // The Expat callbacks, defined with the parser.
  struct ExpatCallbacks;
  friend struct ExpatCallbacks;

  ParseContext context_;
  XML_ParserStruct* expat_ = nullptr;
  // Expat's hash salt, drawn once for this parser: a reset would otherwise draw a new one
  // from the kernel for every document, which is most of the cost of a small document.
  // Zero leaves the drawing to Expat.
  unsigned long hash_salt_ = 0;
  XmlParseHandler& handler_;
  bool error_delivered_ = false;
  bool parsing_ = false;
  bool reset_pending_ = false;
  size_t unfinished_limit_ = 0;
  // Bytes handed to Expat since the document began, and the end of the completed part.
  uint64_t fed_ = 0;
  uint64_t complete_ = 0;
  // Where the piece being parsed ends, counted like fed_.
  uint64_t piece_end_ = 0;
  XmlTextBuffer* text_sink_ = nullptr;
  bool unchecked_ = true;
};

}  // namespace arx::xmpp
