// An XML element: a qualified name, attributes in insertion order and an ordered list of
// children (elements and text runs). Every stanza is one owned tree of these. Trees are
// used by one thread at a time; nothing here locks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "xmpp/xml/qualified_name.h"
#include "xmpp/xml/qualified_name_const.h"
#include "xmpp/xml/xml_attribute.h"
#include "xmpp/xml/xml_child.h"
#include "xmpp/xml/xml_text.h"

namespace arx::xmpp {

class XmlElement final : public XmlChild {
 public:
  explicit XmlElement(QualifiedName name) : name_(std::move(name)) {}
  // With declare_default_namespace the element carries an "xmlns" attribute holding its
  // own namespace, so it prints with a default-namespace declaration.
  XmlElement(QualifiedName name, bool declare_default_namespace);
  // Deep copy of name, attributes and children.
  XmlElement(const XmlElement& other);
  XmlElement& operator=(const XmlElement&) = delete;
  ~XmlElement() override;

  bool IsText() const override { return false; }
  XmlElement* AsElement() override { return this; }
  const XmlElement* AsElement() const override { return this; }
  XmlText* AsText() override { return nullptr; }
  const XmlText* AsText() const override { return nullptr; }

  const QualifiedName& Name() const { return name_; }

  // Attributes. Appending never checks for duplicates; the lookups see the first match.
  // The depth forms first descend that many times into the last child, which must be an
  // element (nothing happens when it is not).
  void AppendAttribute(QualifiedName name, std::string_view value);
  void AppendAttribute(QualifiedName name, std::string_view value, int depth);
  void SetAttribute(const QualifiedName& name, std::string_view value);
  void SetAttribute(const QualifiedNameConst& name, std::string_view value);
  // An absent attribute and an empty one both read as "".
  const std::string& GetAttribute(const QualifiedName& name) const;
  const std::string& GetAttribute(const QualifiedNameConst& name) const;
  bool HasAttribute(const QualifiedName& name) const;
  bool HasAttribute(const QualifiedNameConst& name) const;
  void RemoveAttribute(const QualifiedName& name);
  void RemoveAttribute(const QualifiedNameConst& name);
  const XmlAttribute* FirstAttribute() const { return first_attribute_.get(); }

  // Children. AppendChild takes ownership and returns the appended element.
  XmlElement* AppendChild(std::unique_ptr<XmlElement> child);
  XmlElement* AppendChild(std::unique_ptr<XmlElement> child, int depth);
  // Text merges into a trailing text child, so two text children are never adjacent;
  // empty text adds nothing. A raw buffer goes in as std::string_view(buffer, length).
  void AppendText(std::string_view text);
  void AppendText(std::string_view text, int depth);
  void RemoveChildren();

  XmlChild* FirstChild() { return first_child_.get(); }
  const XmlChild* FirstChild() const { return first_child_.get(); }
  const XmlElement* FirstChildElement() const;
  XmlElement* FirstChildElement();
  // The name of the first child element, or the empty name.
  const QualifiedName& FirstChildElementName() const;
  // First child element with that name; text children are skipped.
  const XmlElement* FindChild(const QualifiedName& name) const;
  const XmlElement* FindChild(const QualifiedNameConst& name) const;
  XmlElement* FindChild(const QualifiedName& name);
  XmlElement* FindChild(const QualifiedNameConst& name);
  const XmlElement* NextSiblingElement() const;
  const XmlElement* NextSiblingNamed(const QualifiedName& name) const;
  const XmlElement* NextSiblingNamed(const QualifiedNameConst& name) const;

  // The text when the only child is one text node, else "".
  const std::string& GetText() const;
  // Empty text removes every child; otherwise the element ends with exactly one text child.
  void SetText(std::string_view text);
  // GetText of FindChild, "" when there is no such child.
  const std::string& ChildText(const QualifiedName& name) const;
  const std::string& ChildText(const QualifiedNameConst& name) const;

  // The element as XML text, written against an empty namespace context.
  std::string ToString() const;
  // Parses one XML document and returns its root element, or null when it is malformed.
  static std::unique_ptr<XmlElement> ParseElement(std::string_view text);

 private:
  friend class XmlNodeReserve;

  template <typename NameT>
  XmlAttribute* FindAttribute(const NameT& name) const;
  template <typename NameT>
  void RemoveAttributeNamed(const NameT& name);
  template <typename NameT>
  void SetAttributeNamed(const NameT& name, std::string_view value);
  template <typename NameT>
  const XmlElement* FindChildNamed(const NameT& name) const;
  template <typename NameT>
  const XmlElement* NextSiblingWithName(const NameT& name) const;
  // The element reached by descending `depth` times into the last child, or null.
  XmlElement* Descend(int depth);
  void AppendChildNode(std::unique_ptr<XmlChild> child);
  // Frees a child list without recursing, however deep the tree below it is.
  static void DestroyChildren(std::unique_ptr<XmlChild> list);

  QualifiedName name_;
  std::unique_ptr<XmlAttribute> first_attribute_;
  XmlAttribute* last_attribute_ = nullptr;
  std::unique_ptr<XmlChild> first_child_;
  XmlChild* last_child_ = nullptr;
};

}  // namespace arx::xmpp
