#include "xmpp/xml/xml_parser.h"

#include <expat.h>

#include <sys/random.h>

#include <cstring>

namespace arx::xmpp {
namespace {

bool IsUtf8Name(const char* encoding) {
  return (encoding[0] | 0x20) == 'u' && (encoding[1] | 0x20) == 't' &&
         (encoding[2] | 0x20) == 'f' && encoding[3] == '-' && encoding[4] == '8' &&
         encoding[5] == '\0';
}

// Whether a local part may begin here. Expat checks Names, where a colon counts as a
// letter; after the colon a qualified name still needs a name start character, not one
// of the characters that may only follow (digits, '-', '.', U+00B7, U+0300-U+036F,
// U+203F-U+2040). Everything else Expat has already checked.
bool StartsLocalPart(const char* p) {
  unsigned char c = static_cast<unsigned char>(p[0]);
  if (c == '\0' || c == '-' || c == '.' || (c >= '0' && c <= '9')) return false;
  unsigned char c1 = static_cast<unsigned char>(p[1]);
  if (c == 0xC2 && c1 == 0xB7) return false;
  if ((c == 0xCC) || (c == 0xCD && c1 <= 0xAF)) return false;
  if (c == 0xE2) {
    unsigned char c2 = static_cast<unsigned char>(p[2]);
    if ((c1 == 0x80 && c2 == 0xBF) || (c1 == 0x81 && c2 == 0x80)) return false;
  }
  return true;
}

}  // namespace

struct XmlParser::ExpatCallbacks {
  static void OnStartElement(void* user, const XML_Char* name, const XML_Char** attributes) {
    XmlParser& parser = *static_cast<XmlParser*>(user);
    if (parser.Stopped() || parser.EventBeyondLimit()) return;
    NamespaceStack& namespaces = parser.context_.namespaces;
    namespaces.PushFrame();
    for (const XML_Char** a = attributes; *a; a += 2) {
      const char* attribute = a[0];
      if (attribute[0] != 'x' || std::strncmp(attribute, "xmlns", 5) != 0) continue;
      if (attribute[5] == '\0') {
        namespaces.Bind({}, a[1]);
      } else if (attribute[5] == ':') {
        // A prefix cannot be bound to the empty namespace. The frame stays, so that the
        // element's end, which still comes, pops it.
        if (a[1][0] == '\0') {
          parser.handler_.UnreadableStartElement(parser.context_, name, attributes,
                                                 kXmlErrorSyntax);
          return;
        }
        namespaces.Bind(attribute + 6, a[1]);
      }
    }
    parser.handler_.StartElement(parser.context_, name, attributes);
  }

  static void OnEndElement(void* user, const XML_Char* name) {
    XmlParser& parser = *static_cast<XmlParser*>(user);
    if (parser.Stopped() || parser.EventBeyondLimit()) return;
    parser.context_.namespaces.PopFrame();
    parser.handler_.EndElement(parser.context_, name);
  }

  static void OnCharacterData(void* user, const XML_Char* text, int length) {
    XmlParser& parser = *static_cast<XmlParser*>(user);
    if (parser.Stopped() || parser.EventBeyondLimit()) return;
    if (parser.text_sink_) {
      parser.text_sink_->Append(text, static_cast<size_t>(length));
      return;
    }
    parser.handler_.CharacterData(parser.context_, text, length);
  }

  // Character data while a sink is set.
  static void OnSinkText(void* user, const XML_Char* text, int length) {
    XmlParser& parser = *static_cast<XmlParser*>(user);
    if (!parser.unchecked_) [[unlikely]] {
      OnCharacterData(user, text, length);
      return;
    }
    parser.text_sink_->Append(text, static_cast<size_t>(length));
  }

  static void OnXmlDeclaration(void* user, const XML_Char* version, const XML_Char* encoding,
                               int standalone) {
    XmlParser& parser = *static_cast<XmlParser*>(user);
    if (parser.Stopped()) return;
    if ((version && std::strcmp(version, "1.0") != 0) || standalone == 0) {
      parser.context_.RaiseError(kXmlErrorSyntax);
    } else if (encoding && !IsUtf8Name(encoding)) {
      parser.context_.RaiseError(kXmlErrorIncorrectEncoding);
    }
  }

  // A stream is restricted XML: a document type declaration, and with it any entity
  // declaration, is refused before Expat acts on it.
  static void OnDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<XmlParser*>(user)->context_.RaiseError(kXmlErrorSyntax);
  }

  static void OnEntityDeclaration(void* user, const XML_Char*, int, const XML_Char*, int,
                                  const XML_Char*, const XML_Char*, const XML_Char*,
                                  const XML_Char*) {
    static_cast<XmlParser*>(user)->context_.RaiseError(kXmlErrorSyntax);
  }
};

QualifiedName XmlParser::ParseContext::ResolveName(const char* name, bool is_attribute) const {
  std::string_view ns, local_part;
  if (!ResolveNameParts(name, is_attribute, &ns, &local_part)) return QualifiedName();
  return QualifiedName(ns, local_part);
}

bool XmlParser::ParseContext::ResolveNameParts(const char* name, bool is_attribute,
                                               std::string_view* ns,
                                               std::string_view* local_part) const {
  // One pass finds the colon and the end: names are short, and this runs for every name.
  const char* end = name;
  while (*end != '\0' && *end != ':') ++end;
  if (*end == ':') {
    const char* colon = end;
    // "p:", ":x", "p:-x" and "p:x:y" are not qualified names.
    if (colon == name || !StartsLocalPart(colon + 1)) return false;
    for (++end; *end != '\0'; ++end) {
      if (*end == ':') return false;
    }
    const std::string* bound = namespaces.NamespaceForPrefix(std::string_view(name, colon - name));
    if (!bound) return false;
    *ns = *bound;
    *local_part = std::string_view(colon + 1, static_cast<size_t>(end - colon - 1));
    return true;
  }
  *ns = is_attribute ? std::string_view() : std::string_view(*namespaces.NamespaceForPrefix({}));
  *local_part = std::string_view(name, static_cast<size_t>(end - name));
  return true;
}

void XmlParser::ParseContext::RaiseError(int code) {
  if (error != 0) return;
  error = code;
  parser_.unchecked_ = false;
  // Stop Expat at once rather than let it tokenize the rest of the chunk for nothing.
  if (parser_.parsing_) XML_StopParser(parser_.expat_, XML_FALSE);
}

void XmlParser::ParseContext::GetPosition(unsigned long* line, unsigned long* column,
                                          unsigned long* byte_offset) const {
  // Expat answers for the event being handled, or after a failure for where it failed.
  if (!parser_.expat_) {
    if (line) *line = 0;
    if (column) *column = 0;
    if (byte_offset) *byte_offset = 0;
    return;
  }
  if (line) *line = XML_GetCurrentLineNumber(parser_.expat_);
  if (column) *column = XML_GetCurrentColumnNumber(parser_.expat_);
  if (byte_offset) {
    XML_Index index = XML_GetCurrentByteIndex(parser_.expat_);
    *byte_offset = index < 0 ? 0 : static_cast<unsigned long>(index);
  }
}

XmlParser::XmlParser(XmlParseHandler& handler) : context_(*this), handler_(handler) {
  // The salt stays secret to this process and differs between parsers, so the input of one
  // peer still cannot be shaped to collide in the hash tables; only the cost of drawing it
  // for every document goes.
  if (getrandom(&hash_salt_, sizeof hash_salt_, 0) != static_cast<ssize_t>(sizeof hash_salt_))
    hash_salt_ = 0;
  CreateExpat();
}

XmlParser::~XmlParser() {
  if (expat_) XML_ParserFree(expat_);
}

void XmlParser::CreateExpat() {
  if (expat_) XML_ParserFree(expat_);
  expat_ = XML_ParserCreate(nullptr);
  InstallHandlers();
}

void XmlParser::InstallHandlers() {
  if (!expat_) return;
  // A reset forgets the salt; it must be set again before the next document starts.
  if (hash_salt_ != 0) XML_SetHashSalt(expat_, hash_salt_);
  XML_SetUserData(expat_, this);
  XML_SetElementHandler(expat_, &ExpatCallbacks::OnStartElement, &ExpatCallbacks::OnEndElement);
  XML_SetCharacterDataHandler(expat_, &ExpatCallbacks::OnCharacterData);
  XML_SetXmlDeclHandler(expat_, &ExpatCallbacks::OnXmlDeclaration);
  XML_SetStartDoctypeDeclHandler(expat_, &ExpatCallbacks::OnDoctype);
  XML_SetEntityDeclHandler(expat_, &ExpatCallbacks::OnEntityDeclaration);
}

uint64_t XmlParser::EventEnd() const {
  XML_Index index = XML_GetCurrentByteIndex(expat_);
  int count = XML_GetCurrentByteCount(expat_);
  return static_cast<uint64_t>(index < 0 ? 0 : index) +
         static_cast<uint64_t>(count < 0 ? 0 : count);
}

bool XmlParser::EventEndsBeyondLimit() {
  if (EventEnd() - complete_ <= unfinished_limit_) return false;
  handler_.LimitReached(context_);
  return Stopped();
}

void XmlParser::MarkComplete() {
  if (!parsing_) return;
  complete_ = EventEnd();
  UpdateUnchecked();
}

void XmlParser::SetTextSink(XmlTextBuffer* sink) {
  text_sink_ = sink;
  if (expat_) {
    XML_SetCharacterDataHandler(
        expat_, sink ? &ExpatCallbacks::OnSinkText : &ExpatCallbacks::OnCharacterData);
  }
}

void XmlParser::ResetState() {
  if (!expat_ || XML_ParserReset(expat_, nullptr) != XML_TRUE) {
    CreateExpat();
  } else {
    InstallHandlers();
  }
  context_.namespaces.Reset();
  context_.error = 0;
  error_delivered_ = false;
  fed_ = 0;
  complete_ = 0;
  piece_end_ = 0;
  text_sink_ = nullptr;
  UpdateUnchecked();
}

void XmlParser::Reset() {
  if (parsing_) {
    // Expat cannot be reset from inside its own callbacks.
    reset_pending_ = true;
    unchecked_ = false;
    XML_StopParser(expat_, XML_FALSE);
    return;
  }
  ResetState();
}

bool XmlParser::Parse(const char* data, size_t length, bool is_final) {
  if (error_delivered_) return false;
  if (!expat_) {
    // Only an allocation failure leaves no Expat parser behind.
    context_.error = XML_ERROR_NO_MEMORY;
  } else {
    // Expat takes chunk lengths as int; larger chunks go in int-sized pieces, and under a
    // bound in pieces of the bound, so that Expat never buffers much more than it.
    size_t max_piece = size_t{1} << 30;
    if (unfinished_limit_ != 0 && unfinished_limit_ < max_piece) max_piece = unfinished_limit_;
    do {
      size_t piece = length < max_piece ? length : max_piece;
      bool last = is_final && piece == length;
      piece_end_ = fed_ + piece;
      UpdateUnchecked();
      parsing_ = true;
      XML_Status status =
          XML_Parse(expat_, data, static_cast<int>(piece), last ? XML_TRUE : XML_FALSE);
      parsing_ = false;
      if (reset_pending_) {
        reset_pending_ = false;
        ResetState();
        return true;
      }
      if (status != XML_STATUS_OK) {
        if (context_.error == 0) context_.error = XML_GetErrorCode(expat_);
        break;
      }
      fed_ += piece;
      // Input inside one token raises no event until the token ends. Expat may still hold
      // back a few bytes of finished text (a carriage return, part of a character or of
      // "]]>"), hence the slack, which keeps the outcome independent of the chunking.
      constexpr uint64_t kHeldBackSlack = 16;
      if (unfinished_limit_ != 0 && fed_ - complete_ > unfinished_limit_ + kHeldBackSlack) {
        handler_.LimitReached(context_);
        if (context_.error != 0) break;
      }
      data += piece;
      length -= piece;
    } while (length > 0 && context_.error == 0);
  }
  if (context_.error == 0) return true;
  error_delivered_ = true;
  handler_.Error(context_, context_.error);
  return false;
}

bool XmlParser::ParseDocument(XmlParseHandler& handler, std::string_view text) {
  XmlParser parser(handler);
  return parser.Parse(text.data(), text.size(), true);
}

const char* XmlParser::ErrorText(int code) {
  if (code == kXmlErrorTooLarge) return "element too large";
  if (code == kXmlErrorTooDeep) return "element nested too deeply";
  const char* text = XML_ErrorString(static_cast<XML_Error>(code));
  return text ? text : "unknown error";
}

}  // namespace arx::xmpp
