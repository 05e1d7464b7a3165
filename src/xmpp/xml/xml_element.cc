/*
 * Builds, searches, edits, copies and frees a tree of XML nodes. Attributes and children are each
 * a singly linked list in which the first pointer owns the head, every next_ owns the node after
 * it, and a raw last pointer marks the tail so that appending needs no walk. Whatever changes a
 * list must keep that tail pointer on its real last node, or null once the list is empty, because
 * the append methods write through it. Lookups scan from the head and return the first match.
 * Copying and freeing children use loops with an explicit work list instead of recursion.
 */
#include "xmpp/xml/xml_element.h"

#include <utility>
#include <vector>

#include "xmpp/xml/element_printer.h"
#include "xmpp/xml/namespace_stack.h"
#include "xmpp/xml/xml_builder.h"
#include "xmpp/xml/xml_names.h"
#include "xmpp/xml/xml_parser.h"

namespace arx::xmpp {
namespace {

// Lookups return references, so a miss needs an object that outlives the call; these two serve
// every miss.
const std::string kEmptyString;
const QualifiedName kEmptyName;

// The overloads let one template search by either kind of name, without first building a
// QualifiedName from a constant.
bool NameIs(const QualifiedName& have, const QualifiedName& want) { return have == want; }
bool NameIs(const QualifiedName& have, const QualifiedNameConst& want) { return have == want; }

}  // namespace

XmlElement::XmlElement(QualifiedName name, bool declare_default_namespace)
    : name_(std::move(name)) {
  // Reads the namespace from name_, because the parameter has already been moved from.
  if (declare_default_namespace) AppendAttribute(kQnXmlns, name_.Namespace());
}

// The base is default-constructed rather than copied, so the copy starts with no next sibling even
// when the source sits in a child list.
XmlElement::XmlElement(const XmlElement& other) : XmlChild(), name_(other.name_) {
  // Iterative, so that copying a deep tree cannot exhaust the stack.
  std::vector<std::pair<const XmlElement*, XmlElement*>> pending;
  pending.emplace_back(&other, this);
  while (!pending.empty()) {
    // Taking the newest entry fills later siblings first, yet child order is kept: each copy was
    // attached to its parent, in order, before it was queued.
    auto [source, target] = pending.back();
    pending.pop_back();
    for (const XmlAttribute* a = source->FirstAttribute(); a; a = a->Next()) {
      target->AppendAttribute(a->Name(), a->Value());
    }
    for (const XmlChild* c = source->FirstChild(); c; c = c->NextSibling()) {
      if (const XmlText* text = c->AsText()) {
        target->AppendChildNode(std::make_unique<XmlText>(text->Text()));
      } else {
        const XmlElement* element = c->AsElement();
        auto copy = std::make_unique<XmlElement>(element->name_);
        // The node stays where it is when its ownership moves into the tree, so this pointer
        // remains good for filling it later.
        XmlElement* raw = copy.get();
        target->AppendChildNode(std::move(copy));
        pending.emplace_back(element, raw);
      }
    }
  }
}

XmlElement::~XmlElement() { DestroyChildren(std::move(first_child_)); }

// For the list a(b, c), d: a is taken off and d remains; c is linked to d, and the list becomes b,
// c, d. Only then is a freed, by now without children.
void XmlElement::DestroyChildren(std::unique_ptr<XmlChild> list) {
  // The grandchildren of each element are spliced in front of the remaining list before
  // the element goes, so every node is freed with an empty child list.
  std::unique_ptr<XmlChild> pending = std::move(list);
  while (pending) {
    std::unique_ptr<XmlChild> node = std::move(pending);
    // The rest of the list must be detached first, or freeing this node would free all its
    // siblings along with it.
    pending = std::move(node->next_);
    if (XmlElement* element = node->AsElement(); element && element->first_child_) {
      element->last_child_->next_ = std::move(pending);
      pending = std::move(element->first_child_);
      element->last_child_ = nullptr;
    }
  }
}

// A depth of 0 gives this element itself. In a(b, c(d)), depth 1 gives c, 2 gives d, and 3 gives
// null because d has no children. A trailing text child also ends the descent with null.
XmlElement* XmlElement::Descend(int depth) {
  XmlElement* element = this;
  for (; depth > 0; --depth) {
    if (!element->last_child_) return nullptr;
    element = element->last_child_->AsElement();
    if (!element) return nullptr;
  }
  return element;
}

void XmlElement::AppendAttribute(QualifiedName name, std::string_view value) {
  auto attribute = std::make_unique<XmlAttribute>(std::move(name), value);
  XmlAttribute* raw = attribute.get();
  if (last_attribute_) {
    last_attribute_->next_ = std::move(attribute);
  } else {
    first_attribute_ = std::move(attribute);
  }
  last_attribute_ = raw;
}

void XmlElement::AppendAttribute(QualifiedName name, std::string_view value, int depth) {
  if (XmlElement* target = Descend(depth)) target->AppendAttribute(std::move(name), value);
}

// A const method can hand out a mutable attribute because constness does not pass through the
// owning pointers; SetAttributeNamed relies on this to edit in place.
template <typename NameT>
XmlAttribute* XmlElement::FindAttribute(const NameT& name) const {
  for (XmlAttribute* a = first_attribute_.get(); a; a = a->next_.get()) {
    if (NameIs(a->name_, name)) return a;
  }
  return nullptr;
}

// An existing attribute keeps its position, and only the first match changes; later duplicates
// stay as they are. A QualifiedName is built only when the attribute has to be added.
template <typename NameT>
void XmlElement::SetAttributeNamed(const NameT& name, std::string_view value) {
  if (XmlAttribute* a = FindAttribute(name)) {
    a->SetValue(value);
  } else {
    AppendAttribute(QualifiedName(name), value);
  }
}

void XmlElement::SetAttribute(const QualifiedName& name, std::string_view value) {
  SetAttributeNamed(name, value);
}
void XmlElement::SetAttribute(const QualifiedNameConst& name, std::string_view value) {
  SetAttributeNamed(name, value);
}

const std::string& XmlElement::GetAttribute(const QualifiedName& name) const {
  const XmlAttribute* a = FindAttribute(name);
  return a ? a->value_ : kEmptyString;
}
const std::string& XmlElement::GetAttribute(const QualifiedNameConst& name) const {
  const XmlAttribute* a = FindAttribute(name);
  return a ? a->value_ : kEmptyString;
}

bool XmlElement::HasAttribute(const QualifiedName& name) const {
  return FindAttribute(name) != nullptr;
}
bool XmlElement::HasAttribute(const QualifiedNameConst& name) const {
  return FindAttribute(name) != nullptr;
}

// Removes the first match only, so a duplicate further on becomes visible to the lookups
// afterwards.
template <typename NameT>
void XmlElement::RemoveAttributeNamed(const NameT& name) {
  XmlAttribute* previous = nullptr;
  for (XmlAttribute* a = first_attribute_.get(); a; previous = a, a = a->next_.get()) {
    if (!NameIs(a->name_, name)) continue;
    // The link is whichever pointer owns the match: the previous node's next_, or the head of the
    // list when the match comes first.
    std::unique_ptr<XmlAttribute>& link = previous ? previous->next_ : first_attribute_;
    std::unique_ptr<XmlAttribute> removed = std::move(link);
    link = std::move(removed->next_);
    // Removing z from x, y, z moves the tail back to y; removing a sole attribute leaves it null,
    // matching the empty head.
    if (last_attribute_ == a) last_attribute_ = previous;
    return;
  }
}

void XmlElement::RemoveAttribute(const QualifiedName& name) { RemoveAttributeNamed(name); }
void XmlElement::RemoveAttribute(const QualifiedNameConst& name) { RemoveAttributeNamed(name); }

// The child must be non-null and have no next sibling, since it becomes the tail itself.
void XmlElement::AppendChildNode(std::unique_ptr<XmlChild> child) {
  XmlChild* raw = child.get();
  if (last_child_) {
    last_child_->next_ = std::move(child);
  } else {
    first_child_ = std::move(child);
  }
  last_child_ = raw;
}

XmlElement* XmlElement::AppendChild(std::unique_ptr<XmlElement> child) {
  if (!child) return nullptr;
  XmlElement* raw = child.get();
  // A child that still owns following siblings would leave last_child_ pointing into the middle of
  // the list, so those siblings are freed before it is linked.
  if (child->next_) DestroyChildren(std::move(child->next_));
  AppendChildNode(std::move(child));
  return raw;
}

XmlElement* XmlElement::AppendChild(std::unique_ptr<XmlElement> child, int depth) {
  XmlElement* target = Descend(depth);
  // Without a target the child is dropped, as it would be on any failed append.
  return target ? target->AppendChild(std::move(child)) : nullptr;
}

void XmlElement::AppendText(std::string_view text) {
  if (text.empty()) return;
  if (last_child_ && last_child_->IsText()) {
    static_cast<XmlText*>(last_child_)->Append(text);
  } else {
    AppendChildNode(std::make_unique<XmlText>(text));
  }
}

void XmlElement::AppendText(std::string_view text, int depth) {
  if (XmlElement* target = Descend(depth)) target->AppendText(text);
}

void XmlElement::RemoveChildren() {
  DestroyChildren(std::move(first_child_));
  // Without this the pointer would refer to a freed node, and the next append would write through
  // it.
  last_child_ = nullptr;
}

const XmlElement* XmlElement::FirstChildElement() const {
  for (const XmlChild* c = first_child_.get(); c; c = c->NextSibling()) {
    if (const XmlElement* e = c->AsElement()) return e;
  }
  return nullptr;
}

XmlElement* XmlElement::FirstChildElement() {
  // as_const selects the const overload; without it this method would call itself forever. Casting
  // the result back is sound because this object is not const here.
  return const_cast<XmlElement*>(std::as_const(*this).FirstChildElement());
}

const QualifiedName& XmlElement::FirstChildElementName() const {
  const XmlElement* e = FirstChildElement();
  return e ? e->name_ : kEmptyName;
}

template <typename NameT>
const XmlElement* XmlElement::FindChildNamed(const NameT& name) const {
  for (const XmlChild* c = first_child_.get(); c; c = c->NextSibling()) {
    const XmlElement* e = c->AsElement();
    if (e && NameIs(e->name_, name)) return e;
  }
  return nullptr;
}

const XmlElement* XmlElement::FindChild(const QualifiedName& name) const {
  return FindChildNamed(name);
}
const XmlElement* XmlElement::FindChild(const QualifiedNameConst& name) const {
  return FindChildNamed(name);
}
XmlElement* XmlElement::FindChild(const QualifiedName& name) {
  return const_cast<XmlElement*>(FindChildNamed(name));
}
XmlElement* XmlElement::FindChild(const QualifiedNameConst& name) {
  return const_cast<XmlElement*>(FindChildNamed(name));
}

const XmlElement* XmlElement::NextSiblingElement() const {
  for (const XmlChild* c = NextSibling(); c; c = c->NextSibling()) {
    if (const XmlElement* e = c->AsElement()) return e;
  }
  return nullptr;
}

template <typename NameT>
const XmlElement* XmlElement::NextSiblingWithName(const NameT& name) const {
  for (const XmlChild* c = NextSibling(); c; c = c->NextSibling()) {
    const XmlElement* e = c->AsElement();
    if (e && NameIs(e->name_, name)) return e;
  }
  return nullptr;
}

const XmlElement* XmlElement::NextSiblingNamed(const QualifiedName& name) const {
  return NextSiblingWithName(name);
}
const XmlElement* XmlElement::NextSiblingNamed(const QualifiedNameConst& name) const {
  return NextSiblingWithName(name);
}

// First and last being the same node means exactly one child. Mixed content such as "a<b/>c"
// therefore reads as "", not as "a" or "ac".
const std::string& XmlElement::GetText() const {
  if (first_child_ && first_child_.get() == last_child_ && last_child_->IsText()) {
    return static_cast<const XmlText*>(last_child_)->Text();
  }
  return kEmptyString;
}

void XmlElement::SetText(std::string_view text) {
  if (text.empty()) {
    RemoveChildren();
    return;
  }
  if (first_child_ && first_child_.get() == last_child_ && last_child_->IsText()) {
    // A sole text node is reused, so pointers to it stay valid; in the other cases the old
    // children are freed.
    static_cast<XmlText*>(last_child_)->SetText(text);
    return;
  }
  RemoveChildren();
  AppendChildNode(std::make_unique<XmlText>(text));
}

const std::string& XmlElement::ChildText(const QualifiedName& name) const {
  const XmlElement* child = FindChild(name);
  return child ? child->GetText() : kEmptyString;
}
const std::string& XmlElement::ChildText(const QualifiedNameConst& name) const {
  const XmlElement* child = FindChild(name);
  return child ? child->GetText() : kEmptyString;
}

std::string XmlElement::ToString() const {
  NamespaceStack namespaces;
  std::string out;
  ElementPrinter(namespaces).Print(*this, out);
  return out;
}

std::unique_ptr<XmlElement> XmlElement::ParseElement(std::string_view text) {
  XmlBuilder builder;
  // The text is parsed as a complete document, so one that ends before its root is closed yields
  // null and not a partial tree.
  if (!XmlParser::ParseDocument(builder, text)) return nullptr;
  return builder.TakeRoot();
}

}  // namespace arx::xmpp
