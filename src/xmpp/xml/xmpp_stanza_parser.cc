#include "xmpp/xml/xmpp_stanza_parser.h"

#include <cstring>
#include <limits>
#include <string_view>

#include "xmpp/xml/xml_element.h"

namespace arx::xmpp {
namespace {

// The addressing attributes, which a skipped stanza keeps.
bool IsAddressing(std::string_view local_part) {
  return local_part == "from" || local_part == "to" || local_part == "id" || local_part == "type";
}

void KeepAddressing(std::string_view local_part, std::string_view value, SkippedStanza& into) {
  if (local_part == "from") {
    into.from = value;
  } else if (local_part == "to") {
    into.to = value;
  } else if (local_part == "id") {
    into.id = value;
  } else if (local_part == "type") {
    into.type = value;
  }
}

}  // namespace

XmppStanzaParser::XmppStanzaParser(XmppStanzaParseHandler& handler)
    : handler_(handler), inner_(*this), parser_(inner_) {
  parser_.SetUnfinishedLimit(max_size_);
  // The depth is checked here, before the builder sees an element.
  builder_.SetMaxDepth(std::numeric_limits<size_t>::max());
}

void XmppStanzaParser::SetMaxStanzaSize(size_t bytes) {
  max_size_ = bytes;
  parser_.SetUnfinishedLimit(bytes);
}

void XmppStanzaParser::SetMaxStanzaDepth(size_t depth) { max_depth_ = depth; }

void XmppStanzaParser::Reset() {
  parser_.Reset();
  depth_ = 0;
  builder_.Reset();
  skipping_ = false;
  oversize_start_ = false;
  stretched_ = false;
  RestoreBound();
}

void XmppStanzaParser::BeginSkip(const XmlParseContext& context, int reason, const char* name,
                                 const char** attributes) {
  skipping_ = true;
  skipped_ = SkippedStanza();
  skipped_.reason = reason;
  // A start tag past the bound had twice the room to end in; its stanza's bound is the usual.
  skipped_.bound = reason == kXmlErrorTooDeep        ? max_depth_
                   : reason == kXmlErrorTooManyNodes ? node_bound_
                   : oversize_start_                 ? max_size_
                                                     : parser_.unfinished_limit();
  if (name != nullptr) {
    // The stanza's own start tag: whatever of it can be read.
    std::string_view ns, local_part;
    if (context.ResolveNameParts(name, false, &ns, &local_part)) skipped_.name = {ns, local_part};
    for (const char** a = attributes; *a; a += 2) {
      if (std::strchr(a[0], ':') == nullptr && IsAddressing(a[0]))
        KeepAddressing(a[0], a[1], skipped_);
    }
  } else if (const XmlElement* root = builder_.root()) {
    skipped_.name = root->Name();
    for (const XmlAttribute* a = root->FirstAttribute(); a; a = a->Next()) {
      if (a->Name().Namespace().empty())
        KeepAddressing(a->Name().LocalPart(), a->Value(), skipped_);
    }
  }
  // What was built of it goes, and so does its text from here on.
  builder_.Reset();
  parser_.SetTextSink(nullptr);
}

void XmppStanzaParser::Stretch() {
  stretched_ = true;
  parser_.SetUnfinishedLimit(2 * parser_.unfinished_limit());
}

void XmppStanzaParser::MarkSkipped() {
  parser_.MarkComplete();
  if (!stretched_) return;
  stretched_ = false;
  parser_.SetUnfinishedLimit(parser_.unfinished_limit() / 2);
}

void XmppStanzaParser::EndSkip() {
  skipping_ = false;
  skipped_.bytes = parser_.completed_offset() - stanza_start_;
  RestoreBound();
  handler_.StanzaSkipped(skipped_);
}

void XmppStanzaParser::ParseHandler::StartElement(XmlParseContext& context, const char* name,
                                                  const char** attributes) {
  XmppStanzaParser& o = owner_;
  const int depth = ++o.depth_;
  if (depth == 1) {
    std::unique_ptr<XmlElement> stream = XmlBuilder::BuildElement(context, name, attributes);
    if (!stream) {
      context.RaiseError(kXmlErrorSyntax);
      return;
    }
    // Each stanza's bound counts from the end of the previous one, the first from here.
    o.parser_.MarkComplete();
    o.handler_.StartStream(*stream);
    return;
  }
  if (o.skipping_) {
    // While skipping, the bound holds for each tag alone.
    o.MarkSkipped();
    return;
  }
  if (depth == 2) {
    // A start tag already past the bound was marked complete: the stanza began before it.
    if (!o.oversize_start_) o.stanza_start_ = o.parser_.completed_offset();
    if (o.oversize_start_) {
      // Past the room it had, wherever the input was cut: Expat held it whole.
      if (o.parser_.event_end() - o.stanza_start_ > 2 * o.max_size_) {
        context.RaiseError(kXmlErrorTooLarge);
        return;
      }
      o.BeginSkip(context, kXmlErrorTooLarge, name, attributes);
      o.oversize_start_ = false;
      o.RestoreBound();
      o.parser_.MarkComplete();
      return;
    }
  }
  if (static_cast<size_t>(depth - 1) > o.max_depth_) {
    o.BeginSkip(context, kXmlErrorTooDeep, nullptr, nullptr);
    o.parser_.MarkComplete();
    return;
  }
  if (int error = o.builder_.Start(context, name, attributes)) {
    if (depth == 2) {
      o.BeginSkip(context, error, name, attributes);
    } else {
      o.BeginSkip(context, error, nullptr, nullptr);
    }
    o.parser_.MarkComplete();
    return;
  }
  if (depth == 2) {
    // Text inside a stanza goes straight to the builder.
    o.parser_.SetTextSink(o.builder_.text_buffer());
    XmppStanzaParseHandler::Bounds bounds = o.handler_.StanzaBounds(*o.builder_.root());
    if (bounds.bytes != 0 && bounds.bytes != o.parser_.unfinished_limit())
      o.parser_.SetUnfinishedLimit(bounds.bytes);
    if (bounds.nodes != 0) o.node_bound_ = bounds.nodes;
  }
  if (o.builder_.nodes() > o.node_bound_) {
    o.BeginSkip(context, kXmlErrorTooManyNodes, nullptr, nullptr);
    o.parser_.MarkComplete();
  }
}

void XmppStanzaParser::ParseHandler::EndElement(XmlParseContext& context, const char* name) {
  XmppStanzaParser& o = owner_;
  if (o.depth_ <= 0) return;
  const int depth = --o.depth_;
  if (depth == 0) {
    o.handler_.EndStream();
    return;
  }
  if (o.skipping_) {
    o.MarkSkipped();
    if (depth == 1) o.EndSkip();
    return;
  }
  o.builder_.EndElement(context, name);
  if (depth == 1) {
    o.parser_.SetTextSink(nullptr);
    o.parser_.MarkComplete();
    o.RestoreBound();
    std::unique_ptr<XmlElement> stanza = o.builder_.TakeRoot();
    if (!stanza) return;
    o.handler_.Stanza(*stanza);
    // The handler kept nothing of it but copies: its nodes serve the next stanza.
    o.builder_.Recycle(std::move(stanza));
  }
}

void XmppStanzaParser::ParseHandler::CharacterData(XmlParseContext& context, const char* text,
                                                   int length) {
  XmppStanzaParser& o = owner_;
  // Text directly inside the root, such as keep-alive whitespace, belongs to no stanza.
  if (o.depth_ > 1 && !o.skipping_) {
    o.builder_.CharacterData(context, text, length);
    return;
  }
  if (o.skipping_) {
    o.MarkSkipped();
    return;
  }
  o.parser_.MarkComplete();
  // A bound passed between stanzas by text is no start tag's.
  if (o.depth_ <= 1 && o.oversize_start_) {
    o.oversize_start_ = false;
    o.RestoreBound();
  }
}

void XmppStanzaParser::ParseHandler::Error(XmlParseContext& context, int code) {
  owner_.builder_.Error(context, code);
  owner_.handler_.XmlError(code);
}

void XmppStanzaParser::ParseHandler::LimitReached(XmlParseContext& context) {
  XmppStanzaParser& o = owner_;
  // The header, or one tag alone past the bound (while skipping, the bound counts from the
  // end of the last event, or it has the room of a stretch): Expat would have to hold it whole.
  if (o.depth_ == 0 || o.skipping_ || o.oversize_start_) {
    context.RaiseError(kXmlErrorTooLarge);
    return;
  }
  if (o.depth_ == 1) {
    // Between stanzas: the start tag of the next one is under way.
    o.oversize_start_ = true;
    o.stanza_start_ = o.parser_.completed_offset();
    o.Stretch();
    return;
  }
  o.BeginSkip(context, kXmlErrorTooLarge, nullptr, nullptr);
  if (o.parser_.in_event()) {
    o.parser_.MarkComplete();
  } else {
    // Between chunks, a tag under way: where it began is Expat's to know.
    o.Stretch();
  }
}

void XmppStanzaParser::ParseHandler::UnreadableStartElement(XmlParseContext& context,
                                                            const char* name,
                                                            const char** attributes, int code) {
  XmppStanzaParser& o = owner_;
  if (o.depth_ == 0) {
    context.RaiseError(code);
    return;
  }
  // Counted like any start, so that its end finds the depth it left.
  const int depth = ++o.depth_;
  if (o.skipping_) {
    o.MarkSkipped();
    return;
  }
  if (o.oversize_start_) {
    o.oversize_start_ = false;
    o.RestoreBound();
  }
  if (depth == 2) {
    o.stanza_start_ = o.parser_.completed_offset();
    o.BeginSkip(context, code, name, attributes);
  } else {
    o.BeginSkip(context, code, nullptr, nullptr);
  }
  o.parser_.MarkComplete();
}

}  // namespace arx::xmpp
