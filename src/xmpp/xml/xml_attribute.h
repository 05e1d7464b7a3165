// One attribute of an element: a qualified name and its unescaped value. The element
// keeps its attributes in a list in insertion order; Next() walks it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "xmpp/xml/qualified_name.h"

namespace arx::xmpp {

class XmlAttribute {
 public:
  XmlAttribute(QualifiedName name, std::string_view value)
      : name_(std::move(name)), value_(value) {}
  XmlAttribute(const XmlAttribute&) = delete;
  XmlAttribute& operator=(const XmlAttribute&) = delete;
  ~XmlAttribute();

  const QualifiedName& Name() const { return name_; }
  const std::string& Value() const { return value_; }
  void SetValue(std::string_view value) { value_.assign(value.data(), value.size()); }
  const XmlAttribute* Next() const { return next_.get(); }

 private:
  friend class XmlElement;
  friend class XmlNodeReserve;
  std::unique_ptr<XmlAttribute> next_;
  QualifiedName name_;
  std::string value_;
};

}  // namespace arx::xmpp
