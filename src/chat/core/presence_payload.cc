#include "chat/core/presence_payload.h"

#include <string>
#include <utility>
#include <vector>

#include "xmpp/xml/xml_builder.h"
#include "xmpp/xml/xml_parse_handler.h"
#include "xmpp/xml/xml_parser.h"
#include "xmpp/xml/xml_text_buffer.h"

namespace arx::chat {

namespace {

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Reads the root's children without building a tree: a presence storm brings thousands of
// payloads a second to the connection's thread. The plain form that clients write is read
// by a scanner of its own; anything else goes through Expat's events. Either way the
// document is accepted or refused exactly as the element builder would take it (names
// resolved, the depth bound), and a child's value is what the tree would give as its
// text: the child's character data when the child holds no element, else nothing. Each
// thread keeps one reader, so a payload costs neither a new Expat parser nor new buffers.
class PayloadReader final : public xmpp::XmlParseHandler {
 public:
  bool Read(std::string_view text, std::map<std::string, std::string>& out) {
    Clear();
    if (!ReadPlain(text)) {
      Clear();
      parser_.Reset();
      if (!parser_.Parse(text.data(), text.size(), true)) return false;
    }
    // Applied only now, so that text that is not XML leaves the map as it was.
    for (const Entry& entry : entries_) {
      out[keys_.substr(entry.key_at, entry.key_size)].assign(values_, entry.value_at,
                                                             entry.value_size);
    }
    return true;
  }

  void StartElement(xmpp::XmlParseContext& context, const char* name,
                    const char** attributes) override {
    if (depth_ >= xmpp::kMaxElementDepth) {
      context.RaiseError(xmpp::kXmlErrorTooDeep);
      return;
    }
    std::string_view local_part;
    if (!xmpp::XmlBuilder::CheckStartTag(context, name, attributes, &local_part)) {
      context.RaiseError(xmpp::kXmlErrorSyntax);
      return;
    }
    ++depth_;
    if (depth_ == 2) {
      key_ = local_part;
      text_.Clear();
      child_has_element_ = false;
    } else if (depth_ == 3) {
      child_has_element_ = true;
    }
  }

  void EndElement(xmpp::XmlParseContext&, const char*) override {
    if (depth_ == 2 && !child_has_element_) {
      size_t value_at = values_.size();
      values_ += text_.view();
      Add(key_, value_at);
    }
    --depth_;
  }

  void CharacterData(xmpp::XmlParseContext&, const char* text, int length) override {
    if (depth_ == 2 && length > 0) text_.Append(text, static_cast<size_t>(length));
  }

  void Error(xmpp::XmlParseContext&, int) override {}

 private:
  void Clear() {
    depth_ = 0;
    entries_.clear();
    keys_.clear();
    values_.clear();
  }

  void Add(std::string_view key, size_t value_at) {
    if (values_.size() == value_at) return;
    entries_.push_back({keys_.size(), key.size(), value_at, values_.size() - value_at});
    keys_ += key;
  }

  // The payload as game clients write it, read without Expat: a root and children of
  // ASCII names without attributes, each child holding text only; text of printable ASCII,
  // tabs and line feeds with the five predefined entities. False for anything else (a
  // declaration, a comment, a prefix, a character reference, other bytes, a nested
  // element, an error), which then goes to Expat: whatever this reads, Expat reads the same.
  bool ReadPlain(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    std::string_view root, key, close;
    bool empty = false;
    if (!StartTag(p, end, &root, &empty)) return false;
    if (empty) return OnlySpaceFollows(p, end);
    for (;;) {
      if (!Text(p, end, nullptr) || end - p < 2) return false;
      if (p[1] == '/') {
        p += 2;
        return Name(p, end, &close) && close == root && p != end && *p++ == '>' &&
               OnlySpaceFollows(p, end);
      }
      if (!StartTag(p, end, &key, &empty)) return false;
      if (empty) continue;
      size_t value_at = values_.size();
      if (!Text(p, end, &values_) || end - p < 2 || p[1] != '/') return false;
      p += 2;
      if (!Name(p, end, &close) || close != key || p == end || *p++ != '>') return false;
      Add(key, value_at);
    }
  }

  static bool Name(const char*& p, const char* end, std::string_view* name) {
    const char* start = p;
    if (p == end || !IsNameStart(*p)) return false;
    while (p != end && IsNameChar(*p)) ++p;
    *name = std::string_view(start, static_cast<size_t>(p - start));
    return true;
  }

  // "<name>", or "<name/>" with `empty` set; `p` ends past it.
  static bool StartTag(const char*& p, const char* end, std::string_view* name, bool* empty) {
    if (p == end || *p++ != '<' || !Name(p, end, name) || p == end) return false;
    *empty = *p == '/';
    if (*empty) ++p;
    return p != end && *p++ == '>';
  }

  // Text up to the next '<', decoded into `out` when given; `p` ends on the '<' or at the
  // end of the input.
  static bool Text(const char*& p, const char* end, std::string* out) {
    while (p != end && *p != '<') {
      const char* run = p;
      while (p != end && IsPlainTextByte(*p)) {
        // "]]>" may not stand in text.
        if (*p == ']' && end - p >= 3 && p[1] == ']' && p[2] == '>') return false;
        ++p;
      }
      if (out) out->append(run, static_cast<size_t>(p - run));
      if (p == end || *p == '<') break;
      if (*p != '&') return false;
      char decoded;
      if (!PredefinedEntity(p, end, &decoded)) return false;
      if (out) out->push_back(decoded);
    }
    return true;
  }

  static bool IsPlainTextByte(char c) {
    return (c >= 0x20 && c < 0x7f && c != '<' && c != '&') || c == '\t' || c == '\n';
  }

  // One of "&lt;", "&gt;", "&amp;", "&quot;", "&apos;" at `p`; `p` ends past it.
  static bool PredefinedEntity(const char*& p, const char* end, char* decoded) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string_view rest(p, static_cast<size_t>(end - p));
    for (const auto& [entity, character] : kEntities) {
      if (rest.starts_with(entity)) {
        p += entity.size();
        *decoded = character;
        return true;
      }
    }
    return false;
  }

  static bool OnlySpaceFollows(const char* p, const char* end) {
    for (; p != end; ++p) {
      if (*p != ' ' && *p != '\t' && *p != '\n') return false;
    }
    return true;
  }

  // A child's key and value, as places in keys_ and values_.
  struct Entry {
    size_t key_at, key_size, value_at, value_size;
  };

  xmpp::XmlParser parser_{*this};
  size_t depth_ = 0;
  // The open child of the root: its local name, its text so far, and whether an element
  // opened inside it.
  std::string key_;
  xmpp::XmlTextBuffer text_;
  bool child_has_element_ = false;
  // The values read so far, in document order; the buffers keep their capacity.
  std::vector<Entry> entries_;
  std::string keys_;
  std::string values_;
};

}  // namespace

bool IsPayloadKey(std::string_view key) {
  if (key.empty() || !IsNameStart(key.front())) return false;
  for (char c : key) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

bool IsPayloadDocument(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  std::string_view rest = text.substr(start);
  if (!rest.starts_with("<body") || rest.size() == 5) return false;
  char next = rest[5];
  return next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\r' || next == '\n';
}

bool ParsePresencePayload(std::string_view text, std::map<std::string, std::string>& out) {
  thread_local PayloadReader reader;
  return reader.Read(text, out);
}

}  // namespace arx::chat
