// A node in an element's child list: an element or a text run.
#pragma once

#include <memory>

namespace arx::xmpp {

class XmlElement;
class XmlNodeReserve;
class XmlText;

class XmlChild {
 public:
  XmlChild(const XmlChild&) = delete;
  XmlChild& operator=(const XmlChild&) = delete;

  virtual bool IsText() const = 0;
  virtual XmlElement* AsElement() = 0;
  virtual const XmlElement* AsElement() const = 0;
  virtual XmlText* AsText() = 0;
  virtual const XmlText* AsText() const = 0;
  virtual ~XmlChild() = default;

  XmlChild* NextSibling() { return next_.get(); }
  const XmlChild* NextSibling() const { return next_.get(); }

 protected:
  XmlChild() = default;

 private:
  friend class XmlElement;
  friend class XmlNodeReserve;
  // The list owns the following sibling, so unlinking is a matter of moving this pointer.
  std::unique_ptr<XmlChild> next_;
};

}  // namespace arx::xmpp
