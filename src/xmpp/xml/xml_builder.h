// Parse handler that assembles the events of one document into an element tree.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_node_reserve.h"
#include "xmpp/xml/xml_parse_handler.h"
#include "xmpp/xml/xml_text_buffer.h"

namespace arx::xmpp {

// Deeper than any protocol nests. The tree itself copes with any depth; the bound keeps a
// peer from choosing what one element costs to read, copy and print.
inline constexpr size_t kMaxElementDepth = 128;

class XmlBuilder final : public XmlParseHandler {
 public:
  XmlBuilder() = default;
  XmlBuilder(const XmlBuilder&) = delete;
  XmlBuilder& operator=(const XmlBuilder&) = delete;

  void StartElement(XmlParseContext& context, const char* name, const char** attributes) override;
  void EndElement(XmlParseContext& context, const char* name) override;
  void CharacterData(XmlParseContext& context, const char* text, int length) override;
  void Error(XmlParseContext& context, int code) override;

  // StartElement without raising: 0, or the error it would raise (kXmlErrorTooDeep,
  // kXmlErrorSyntax), with nothing built then.
  int Start(const XmlParseContext& context, const char* name, const char** attributes);

  // Hands over the root; null when nothing was built or after an error.
  std::unique_ptr<XmlElement> TakeRoot() {
    nodes_ = 0;
    return std::move(root_);
  }
  // The root as built so far; null before the first start.
  const XmlElement* root() const { return root_.get(); }
  // Elements and attributes built since the last root was taken, or the builder reset.
  size_t nodes() const { return nodes_; }
  // Takes back a tree that is done with, so that later trees reuse its nodes.
  void Recycle(std::unique_ptr<XmlElement> tree) {
    reserve_.Recycle(std::move(tree));
    text_.Trim();
  }
  void Reset();
  // An element deeper than this, counting the root as 1, fails with kXmlErrorTooDeep.
  void SetMaxDepth(size_t depth) { max_depth_ = depth; }
  // Where the text of the open element gathers until the next start or end event; a parser
  // may append character data here in place of calling CharacterData.
  XmlTextBuffer* text_buffer() { return &text_; }

  // Builds one element, attributes included, from a start event: names are resolved,
  // namespace declarations stay as ordinary attributes. Null when a prefix is unbound or
  // a namespaced attribute is repeated.
  static std::unique_ptr<XmlElement> BuildElement(const XmlParseContext& context, const char* name,
                                                  const char** attributes);
  // Whether BuildElement would build an element from this start event, without building
  // it; `local_part` gets the element's local part, valid during the event.
  static bool CheckStartTag(const XmlParseContext& context, const char* name,
                            const char** attributes, std::string_view* local_part);

 private:
  // BuildElement with nodes from `reserve`; adds the element and its attributes to `nodes`.
  static std::unique_ptr<XmlElement> BuildElement(const XmlParseContext& context, const char* name,
                                                  const char** attributes, XmlNodeReserve& reserve,
                                                  size_t* nodes);
  // Moves the text gathered for the current element into it.
  void FlushText();

  std::unique_ptr<XmlElement> root_;
  XmlElement* current_ = nullptr;
  // The parents of the open elements; null stands for the root's.
  std::vector<XmlElement*> parents_;
  // Text runs arrive in many small pieces (every entity is one); they are gathered here and
  // land in the tree as one text node.
  XmlTextBuffer text_;
  size_t max_depth_ = kMaxElementDepth;
  size_t nodes_ = 0;
  XmlNodeReserve reserve_;
};

}  // namespace arx::xmpp
