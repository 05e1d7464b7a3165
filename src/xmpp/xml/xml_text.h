// A run of character data inside an element, held unescaped.
#pragma once

#include <string>
#include <string_view>

#include "xmpp/xml/xml_child.h"

namespace arx::xmpp {

// Each AsElement and AsText pair lets code holding an XmlChild branch without a cast: here the
// text form returns this node and the element form null, so callers must check the pointer. IsText
// has to agree with both.
class XmlText final : public XmlChild {
 public:
  explicit XmlText(std::string_view text) : text_(text) {}

  bool IsText() const override { return true; }
  XmlElement* AsElement() override { return nullptr; }
  const XmlElement* AsElement() const override { return nullptr; }
  XmlText* AsText() override { return this; }
  const XmlText* AsText() const override { return this; }

  const std::string& Text() const { return text_; }
  void SetText(std::string_view text) { text_.assign(text.data(), text.size()); }
  void Append(std::string_view text) { text_.append(text.data(), text.size()); }

 private:
  friend class XmlNodeReserve;
  std::string text_;
};

}  // namespace arx::xmpp
