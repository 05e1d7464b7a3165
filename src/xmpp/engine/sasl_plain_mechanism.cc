#include "xmpp/engine/sasl_plain_mechanism.h"

#include <cstring>

#include "xmpp/engine/base64.h"
#include "xmpp/engine/secure_memory.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::xmpp {
namespace {

// Holds the clear message while it is assembled; every block it drops or
// frees is zeroed first.
class ScratchBuffer {
 public:
  ScratchBuffer() : data_(new char[kInitialCapacity]), capacity_(kInitialCapacity) {}
  ~ScratchBuffer() { SecureWipe(data_.get(), capacity_); }
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  // Makes room for `count` more bytes and returns where they go.
  char* Extend(size_t count) {
    size_t needed = size_ + count;
    if (needed > capacity_) {
      size_t capacity = capacity_;
      while (capacity < needed) capacity *= 2;
      std::unique_ptr<char[]> larger(new char[capacity]);
      std::memcpy(larger.get(), data_.get(), size_);
      SecureWipe(data_.get(), capacity_);
      data_ = std::move(larger);
      capacity_ = capacity;
    }
    char* end = data_.get() + size_;
    size_ = needed;
    return end;
  }
  void Append(const char* bytes, size_t count) {
    char* end = Extend(count);
    if (count != 0) std::memcpy(end, bytes, count);
  }

  std::string_view View() const { return std::string_view(data_.get(), size_); }

 private:
  static constexpr size_t kInitialCapacity = 32;
  std::unique_ptr<char[]> data_;
  size_t capacity_;
  size_t size_ = 0;
};

}  // namespace

SaslPlainMechanism::SaslPlainMechanism(const Jid& user, const CryptStringImpl& password)
    : user_(user), password_(password.Clone()) {}

std::unique_ptr<XmlElement> SaslPlainMechanism::BuildAuth() {
  auto auth = SaslMechanism::BuildAuth();
  auth->AppendAttribute(QualifiedName(kQnMechanism), "PLAIN");

  ScratchBuffer message;
  const std::string& node = user_.Node();
  message.Append("\0", 1);
  message.Append(node.data(), node.size());
  message.Append("\0", 1);
  size_t length = password_->Length();
  // CopyTo may write a terminating zero; room for it is taken and then dropped.
  char* password = message.Extend(length + 1);
  password_->CopyTo(password, true);
  std::string_view clear = message.View();
  clear.remove_suffix(1);

  SecureString encoded = Base64::EncodeSecret(clear);
  auth->AppendText(std::string_view(encoded));
  SecureWipe(encoded);
  return auth;
}

}  // namespace arx::xmpp
