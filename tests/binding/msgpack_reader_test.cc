/*
 * Runs the MessagePack reader over hand-built byte strings and checks what it returns. Good input
 * is compared by value kind, by its JSON text from WriteJson, and by the count of bytes consumed;
 * bad input is compared by the exact error text. The error cases also fix how positions are
 * counted, so a change in when the reader advances shows up there. The nesting test holds the
 * depth bound from both sides.
 */
#include "binding/msgpack_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding/json_writer.h"

namespace arx::binding {
namespace {

using Bytes = std::vector<uint8_t>;

// Some rows fix more than the format. A blob is written as base64, so the bytes of abc give YWJj.
// Nil alone is written as nothing but becomes null inside an array. When a map repeats a key the
// last value wins, so a:1 then a:2 gives a:2, and keys are written in sorted order whatever their
// order in the input.
TEST(MessagePackReaderTest, DecodesEveryFormat) {
  struct Case {
    Bytes bytes;
    std::string json;  // the value written as JSON
    // The kind follows the wire format, not the number: 5 as the single byte 0x05 is kSigned,
    // while 5 behind 0xCC is kUnsigned. JSON text alone would not show the difference.
    PropertyKind kind;
  } cases[] = {
      {{0x05}, "5", PropertyKind::kSigned},
      {{0x7F}, "127", PropertyKind::kSigned},
      {{0xFF}, "-1", PropertyKind::kSigned},
      {{0xE0}, "-32", PropertyKind::kSigned},
      {{0xCC, 0x05}, "5", PropertyKind::kUnsigned},
      {{0xCD, 0x01, 0x00}, "256", PropertyKind::kUnsigned},
      {{0xCE, 0xFF, 0xFF, 0xFF, 0xFF}, "4294967295", PropertyKind::kUnsigned},
      {{0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "18446744073709551615",
       PropertyKind::kUnsigned},
      {{0xD0, 0x80}, "-128", PropertyKind::kSigned},
      {{0xD1, 0xFF, 0x00}, "-256", PropertyKind::kSigned},
      {{0xD2, 0x80, 0x00, 0x00, 0x00}, "-2147483648", PropertyKind::kSigned},
      {{0xD3, 0x80, 0, 0, 0, 0, 0, 0, 0}, "-9223372036854775808", PropertyKind::kSigned},
      {{0xCA, 0x3F, 0xC0, 0x00, 0x00}, "1.5", PropertyKind::kFloat},
      {{0xCB, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}, "0.1", PropertyKind::kFloat},
      {{0xC0}, "", PropertyKind::kEmpty},
      {{0xC2}, "false", PropertyKind::kBool},
      {{0xC3}, "true", PropertyKind::kBool},
      {{0xA2, 'h', 'i'}, "\"hi\"", PropertyKind::kString},
      {{0xD9, 0x01, 'x'}, "\"x\"", PropertyKind::kString},
      {{0xDA, 0x00, 0x01, 'y'}, "\"y\"", PropertyKind::kString},
      {{0xDB, 0x00, 0x00, 0x00, 0x00}, "\"\"", PropertyKind::kString},
      {{0xC4, 0x03, 'a', 'b', 'c'}, "\"YWJj\"", PropertyKind::kBlob},
      {{0xC5, 0x00, 0x00}, "\"\"", PropertyKind::kBlob},
      {{0xC6, 0x00, 0x00, 0x00, 0x01, 0x00}, "\"AA==\"", PropertyKind::kBlob},
      {{0x90}, "[]", PropertyKind::kCollection},
      {{0x80}, "{}", PropertyKind::kStructure},
      {{0x92, 0x01, 0x91, 0xC0}, "[1,[null]]", PropertyKind::kCollection},
      {{0xDC, 0x00, 0x02, 0xC3, 0xC2}, "[true,false]", PropertyKind::kCollection},
      {{0x81, 0xA1, 'a', 0x01}, "{\"a\":1}", PropertyKind::kStructure},
      {{0x82, 0xA1, 'b', 0x90, 0xA1, 'a', 0x80}, "{\"a\":{},\"b\":[]}", PropertyKind::kStructure},
      {{0x82, 0xA1, 'a', 0x01, 0xA1, 'a', 0x02}, "{\"a\":2}", PropertyKind::kStructure},
      {{0xDE, 0x00, 0x01, 0xD9, 0x01, 'k', 0x81, 0xA0, 0xC0},
       "{\"k\":{\"\":null}}",
       PropertyKind::kStructure},
  };
  for (const Case& c : cases) {
    size_t consumed = 0;
    BindingResult r = ReadMessagePack(c.bytes, &consumed);
    // This has to be an ASSERT, since the lines below read the value, which a failed result does
    // not offer.
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
    EXPECT_EQ(c.kind, r.value().kind()) << c.json;
    EXPECT_EQ(c.json, WriteJson(r.value()));
    // Catches a header or length that is miscounted although the value looks right: 0xD9 0x01 'x'
    // must count as 3 bytes.
    EXPECT_EQ(c.bytes.size(), consumed) << c.json;
  }
}

TEST(MessagePackReaderTest, StopsAfterTheFirstValue) {
  size_t consumed = 0;
  // 0x90 is a complete empty array, so reading ends there and 0x01 stays unread without an error.
  BindingResult r = ReadMessagePack(Bytes{0x90, 0x01}, &consumed);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(1u, consumed);  // the caller decides whether extra bytes are an error
  // Empty input is a success with an empty value. The count still holds 1 from the call above, so
  // the 0 expected below shows that the reader sets it in this case too.
  r = ReadMessagePack(Bytes{}, &consumed);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.value().IsEmpty());
  EXPECT_EQ(0u, consumed);
}

// A position is the number of bytes already read. An unknown type byte at the very start is thus
// reported at 1, and a string whose header is one byte has its content at 1. A missing type byte
// reads as a truncated 8-bit integer: 0x92 0x01 promises two elements and fails at 2. The array
// that declares 0xFFFFFFFF elements fails at 5, on its first absent element, so the declared count
// is not refused by itself.
TEST(MessagePackReaderTest, FailuresNameWhatAndWhere) {
  struct Case {
    Bytes bytes;
    std::string error;
  } cases[] = {
      {{0xD4}, "Invalid MessagePack data at position 1."},
      {{0xC1}, "Invalid MessagePack data at position 1."},
      {{0x91, 0xC7, 0x01}, "Invalid MessagePack data at position 2."},
      {{0x81, 0x01, 0x01}, "Invalid MessagePack data at position 2. Map keys must be strings."},
      {{0x81, 0xC0, 0x01}, "Invalid MessagePack data at position 2. Map keys must be strings."},
      {{0xA3, 0x61, 0x62},
       "Invalid MessagePack data. String of size 3 at position 1 is truncated."},
      {{0x81, 0xA2, 'a'}, "Invalid MessagePack data. String of size 2 at position 2 is truncated."},
      {{0xC4, 0x05, 1, 2},
       "Invalid MessagePack data. Raw bytes of size 5 at position 2 are truncated."},
      {{0xCC}, "Invalid MessagePack data. 8-bit integer value at position 1 is truncated."},
      {{0xD9}, "Invalid MessagePack data. 8-bit integer value at position 1 is truncated."},
      {{0x92, 0x01}, "Invalid MessagePack data. 8-bit integer value at position 2 is truncated."},
      {{0x81, 0xA1, 'a'},
       "Invalid MessagePack data. 8-bit integer value at position 3 is truncated."},
      {{0xCD, 0x01}, "Invalid MessagePack data. 16-bit integer value at position 1 is truncated."},
      {{0xDC, 0x00}, "Invalid MessagePack data. 16-bit integer value at position 1 is truncated."},
      {{0xCA, 0, 0, 0},
       "Invalid MessagePack data. 32-bit integer value at position 1 is truncated."},
      {{0xDD, 0xFF, 0xFF, 0xFF, 0xFF},
       "Invalid MessagePack data. 8-bit integer value at position 5 is truncated."},
      {{0xCB, 0, 0, 0, 0, 0, 0, 0},
       "Invalid MessagePack data. 64-bit integer value at position 1 is truncated."},
      {{0xD3, 1}, "Invalid MessagePack data. 64-bit integer value at position 1 is truncated."},
      // Strings are UTF-8 text, values and keys alike, as JSON's are.
      {{0xA2, 0xC3, 0x28},
       "Invalid MessagePack data. String of size 2 at position 1 is not valid UTF-8."},
      {{0x91, 0xA3, 0xED, 0xA0, 0x80},
       "Invalid MessagePack data. String of size 3 at position 2 is not valid UTF-8."},
      {{0x81, 0xA1, 0xFF, 0x01},
       "Invalid MessagePack data. String of size 1 at position 2 is not valid UTF-8."},
      {{0xD9, 0x02, 0xC0, 0x80},
       "Invalid MessagePack data. String of size 2 at position 2 is not valid UTF-8."},
  };
  for (const Case& c : cases) {
    // Called without the count, so that parameter has to stay optional.
    BindingResult r = ReadMessagePack(c.bytes);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(c.error, r.error());
  }
}

TEST(MessagePackReaderTest, DeepNestingFailsCleanly) {
  // Each 0x91 opens an array of one element, so this is 100000 arrays inside each other around the
  // number 1. The reader gives up on the 1001st opening byte, hence position 1001.
  Bytes bytes(100000, 0x91);
  bytes.push_back(0x01);
  BindingResult r = ReadMessagePack(bytes);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(
      "Invalid MessagePack data at position 1001. Containers nest more than 1000 levels deep.",
      r.error());
  // Exactly 1000 levels are still accepted, so the bound is inclusive.
  Bytes allowed(1000, 0x91);
  allowed.push_back(0x01);
  EXPECT_TRUE(ReadMessagePack(allowed).ok());
}

}  // namespace
}  // namespace arx::binding
