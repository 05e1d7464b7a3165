// Secrets that pass through the host (the player's password, access and gas tokens) are
// shown masked wherever the host shows what passes: the event stream and the log. The
// plugin and the core's own answers still get them as they are.
#pragma once

#include <string>
#include <string_view>

#include <rapidjson/rapidjson.h>

namespace arx::devhost {

// What a secret shows as: always the same, so that not even its length shows.
inline constexpr std::string_view kSecretMask = "********";

// Whether a member of this name holds a secret: "password", "token" and names ending in
// "Token" or "Password" (gasToken, userAuthToken, idToken, ...), in any case.
bool IsSecretName(std::string_view name);

// Masks, in text, the value of every JSON member with a secret name: a quoted value up to its
// closing quote, an object or array up to its end. For text that may hold JSON, such as a
// log line; anything else in the text stays as it is.
std::string MaskSecretsInText(std::string_view text);

// A SAX handler that passes everything on to `Out` except the values of members with secret
// names: a non-empty text, an object or an array there becomes kSecretMask. Numbers, booleans,
// null and empty texts pass, since they carry no secret (a null gasToken says there is none).
template <typename Out>
class SecretMaskingHandler {
 public:
  explicit SecretMaskingHandler(Out& out) : out_(out) {}

  bool Null() {
    return Scalar([&] { return out_.Null(); });
  }
  bool Bool(bool b) {
    return Scalar([&] { return out_.Bool(b); });
  }
  bool Int(int i) {
    return Scalar([&] { return out_.Int(i); });
  }
  bool Uint(unsigned u) {
    return Scalar([&] { return out_.Uint(u); });
  }
  bool Int64(int64_t i) {
    return Scalar([&] { return out_.Int64(i); });
  }
  bool Uint64(uint64_t u) {
    return Scalar([&] { return out_.Uint64(u); });
  }
  bool Double(double d) {
    return Scalar([&] { return out_.Double(d); });
  }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
    return Scalar([&] { return out_.RawNumber(text, length, copy); });
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    if (skipping_ > 0) return true;
    if (secret_ && length > 0) return Mask();
    secret_ = false;
    return out_.String(text, length, copy);
  }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) {
    if (skipping_ > 0) return true;
    secret_ = IsSecretName(std::string_view(text, length));
    return out_.Key(text, length, copy);
  }
  bool StartObject() {
    return Open([&] { return out_.StartObject(); });
  }
  bool EndObject(rapidjson::SizeType count) {
    return Close([&] { return out_.EndObject(count); });
  }
  bool StartArray() {
    return Open([&] { return out_.StartArray(); });
  }
  bool EndArray(rapidjson::SizeType count) {
    return Close([&] { return out_.EndArray(count); });
  }

 private:
  template <typename F>
  bool Scalar(F pass) {
    if (skipping_ > 0) return true;
    secret_ = false;
    return pass();
  }
  template <typename F>
  bool Open(F pass) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (secret_) {
      skipping_ = 1;
      return Mask();
    }
    return pass();
  }
  template <typename F>
  bool Close(F pass) {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    return pass();
  }
  bool Mask() {
    secret_ = false;
    return out_.String(kSecretMask.data(), static_cast<rapidjson::SizeType>(kSecretMask.size()),
                       true);
  }

  Out& out_;
  bool secret_ = false;  // the next value belongs to a member with a secret name
  int skipping_ = 0;     // depth inside a masked object or array
};

}  // namespace arx::devhost
