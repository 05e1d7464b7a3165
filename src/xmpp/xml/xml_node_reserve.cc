/*
 * Takes finished trees apart and hands their nodes out again to build new ones. Recycle empties
 * each node and passes it to Keep, which stores it by type within a byte budget or frees it; the
 * building methods call Take and fall back to allocation when nothing is kept. The running total
 * kept_bytes_ must equal the summed footprints of the stored nodes, so a node must not change
 * while it is stored.
 */
#include "xmpp/xml/xml_node_reserve.h"

#include <utility>

namespace arx::xmpp {

// The extra byte is the terminator. Where a string holds 15 characters internally, capacity 15
// counts as 0 and capacity 30 as 31.
size_t XmlNodeReserve::StringBytes(const std::string& text) {
  // A string within its own small buffer holds nothing beyond the node.
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

size_t XmlNodeReserve::Footprint(const XmlElement& element) {
  return sizeof(XmlElement) + StringBytes(element.name_.Namespace()) +
         StringBytes(element.name_.LocalPart());
}

size_t XmlNodeReserve::Footprint(const XmlAttribute& attribute) {
  return sizeof(XmlAttribute) + StringBytes(attribute.name_.Namespace()) +
         StringBytes(attribute.name_.LocalPart()) + StringBytes(attribute.value_);
}

size_t XmlNodeReserve::Footprint(const XmlText& text) {
  return sizeof(XmlText) + StringBytes(text.text_);
}

template <typename Node>
void XmlNodeReserve::Keep(std::unique_ptr<Node> node, std::vector<std::unique_ptr<Node>>& kept) {
  size_t bytes = Footprint(*node);
  // A refused node is freed on return, as the parameter owns it. With 16,300 bytes kept, a node of
  // 100 would pass 16,384 and is refused, while one of 80 still fits.
  if (bytes > sizeof(Node) + kMaxKeptString || kept_bytes_ + bytes > kMaxKeptBytes) return;
  kept_bytes_ += bytes;
  kept.push_back(std::move(node));
}

template <typename Node>
std::unique_ptr<Node> XmlNodeReserve::Take(std::vector<std::unique_ptr<Node>>& kept) {
  if (kept.empty()) return nullptr;
  std::unique_ptr<Node> node = std::move(kept.back());
  kept.pop_back();
  // Measured before the caller refills the node, so that exactly what Keep added is subtracted.
  kept_bytes_ -= Footprint(*node);
  return node;
}

std::unique_ptr<XmlElement> XmlNodeReserve::NewElement(std::string_view ns,
                                                       std::string_view local_part) {
  std::unique_ptr<XmlElement> element = Take(elements_);
  if (!element) return std::make_unique<XmlElement>(QualifiedName(ns, local_part));
  element->name_.Assign(ns, local_part);
  return element;
}

void XmlNodeReserve::AppendAttribute(XmlElement& element, std::string_view ns,
                                     std::string_view local_part, std::string_view value) {
  std::unique_ptr<XmlAttribute> attribute = Take(attributes_);
  if (attribute) {
    attribute->name_.Assign(ns, local_part);
    // Recycled attributes still hold their old value, unlike texts, which Recycle clears before
    // storing.
    attribute->value_.clear();
    attribute->value_.append(value.data(), value.size());
  } else {
    attribute = std::make_unique<XmlAttribute>(QualifiedName(ns, local_part), value);
  }
  XmlAttribute* raw = attribute.get();
  if (element.last_attribute_) {
    element.last_attribute_->next_ = std::move(attribute);
  } else {
    element.first_attribute_ = std::move(attribute);
  }
  element.last_attribute_ = raw;
}

void XmlNodeReserve::AppendText(XmlElement& element, std::string_view text) {
  if (text.empty()) return;
  if (element.last_child_ && element.last_child_->IsText()) {
    static_cast<XmlText*>(element.last_child_)->Append(text);
    return;
  }
  std::unique_ptr<XmlText> node = Take(texts_);
  if (node) {
    node->text_.append(text.data(), text.size());
  } else {
    node = std::make_unique<XmlText>(text);
  }
  element.AppendChildNode(std::move(node));
}

void XmlNodeReserve::Recycle(std::unique_ptr<XmlElement> tree) {
  // As XmlElement::DestroyChildren: children are spliced in front of the rest of the list,
  // so that no depth of tree can exhaust the stack.
  std::unique_ptr<XmlChild> pending = std::move(tree);
  while (pending) {
    std::unique_ptr<XmlChild> node = std::move(pending);
    pending = std::move(node->next_);
    if (XmlElement* element = node->AsElement()) {
      if (element->first_child_) {
        element->last_child_->next_ = std::move(pending);
        pending = std::move(element->first_child_);
        element->last_child_ = nullptr;
      }
      // Attributes are detached before the element is kept, because its footprint counts only the
      // node and its name.
      std::unique_ptr<XmlAttribute> attribute = std::move(element->first_attribute_);
      element->last_attribute_ = nullptr;
      while (attribute) {
        std::unique_ptr<XmlAttribute> next = std::move(attribute->next_);
        Keep(std::move(attribute), attributes_);
        attribute = std::move(next);
      }
      // Ownership moves to a pointer of the exact type; without the release, two owners would
      // delete the same element.
      node.release();
      Keep(std::unique_ptr<XmlElement>(element), elements_);
    } else {
      std::unique_ptr<XmlText> text(static_cast<XmlText*>(node.release()));
      text->text_.clear();
      Keep(std::move(text), texts_);
    }
  }
}

void XmlNodeReserve::Clear() {
  elements_.clear();
  attributes_.clear();
  texts_.clear();
  // Must be zeroed together with the lists, or the stale total would make Keep refuse nodes
  // although nothing is stored.
  kept_bytes_ = 0;
}

}  // namespace arx::xmpp
