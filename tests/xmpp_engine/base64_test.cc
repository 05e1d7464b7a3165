/*
 * Holds the Base64 code to known byte and text pairs in both directions, then to malformed text
 * and to long input. The secret encoder must give the same text as the plain one.
 */
#include "xmpp/engine/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace arx::xmpp {
namespace {

struct Vector {
  std::string bytes;
  std::string text;
};

class Base64VectorTest : public testing::TestWithParam<Vector> {};

TEST_P(Base64VectorTest, EncodesAndDecodes) {
  const Vector& v = GetParam();
  EXPECT_EQ(Base64::Encode(v.bytes), v.text);
  SecureString secret = Base64::EncodeSecret(v.bytes);
  EXPECT_EQ(std::string(secret.begin(), secret.end()), v.text);
  EXPECT_EQ(Base64::Decode(v.text), v.bytes);
}

INSTANTIATE_TEST_SUITE_P(KnownVectors, Base64VectorTest,
                         testing::Values(Vector{"", ""}, Vector{"f", "Zg=="}, Vector{"fo", "Zm8="},
                                         Vector{"foo", "Zm9v"}, Vector{"foob", "Zm9vYg=="},
                                         Vector{"fooba", "Zm9vYmE="}, Vector{"foobar", "Zm9vYmFy"},
                                         Vector{std::string("\0u\0p", 4), "AHUAcA=="},
                                         Vector{std::string("\0\0", 2), "AAA="},
                                         Vector{"\xfb\xff\xbf", "+/+/"}));

TEST(Base64Test, RejectsMalformedText) {
  // Decoding is strict about length, padding, foreign characters and unused bits. "Zg==" is "f",
  // but in "Zh==" the last letter is 33, binary 100001, whose four low bits belong to no byte and
  // must be zero.
  for (const char* text :
       {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm=v", "Zh==", "Zm9=Zm9v", "Zm8*", "====", "Zm9vYmE"}) {
    EXPECT_FALSE(Base64::Decode(text).has_value()) << text;
  }
}

// 300 bytes become 400 characters, well past the 76 at which MIME encoders break lines.
TEST(Base64Test, EncodesLongInputOnOneLine) {
  std::string bytes(300, '\x01');
  std::string text = Base64::Encode(bytes);
  EXPECT_EQ(text.size(), Base64::EncodedLength(bytes.size()));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(Base64::Decode(text), bytes);
}

}  // namespace
}  // namespace arx::xmpp
