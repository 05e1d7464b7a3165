#include "xmpp/xml/xml_node_reserve.h"

#include <gtest/gtest.h>

#include <string>

#include "xmpp/xml/xml_names.h"

namespace arx::xmpp {
namespace {

// A message with attributes, a child with a long text and a text after it.
std::unique_ptr<XmlElement> BuildMessage(XmlNodeReserve& reserve) {
  std::unique_ptr<XmlElement> message = reserve.NewElement("jabber:client", "message");
  reserve.AppendAttribute(*message, "", "to", "sum1@arx.test/RC-1");
  reserve.AppendAttribute(*message, "urn:x", "a", "1");
  std::unique_ptr<XmlElement> body = reserve.NewElement("jabber:client", "body");
  reserve.AppendText(*body, "a text longer than a short string's own buffer");
  message->AppendChild(std::move(body));
  reserve.AppendText(*message, "tail");
  return message;
}

// A tree that was taken apart must give nothing of itself to the trees built after it.
TEST(XmlNodeReserveTest, ReusedNodesStartEmpty) {
  XmlNodeReserve reserve;
  std::unique_ptr<XmlElement> first = BuildMessage(reserve);
  const std::string printed = first->ToString();
  reserve.Recycle(std::move(first));
  EXPECT_GT(reserve.kept_bytes(), 0u);

  std::unique_ptr<XmlElement> second = reserve.NewElement("urn:y", "x");
  reserve.AppendText(*second, "t");
  reserve.AppendText(*second, "u");  // merges into the text before it
  std::unique_ptr<XmlElement> child = reserve.NewElement("urn:y", "c");
  reserve.AppendAttribute(*child, "", "k", "v");
  second->AppendChild(std::move(child));
  EXPECT_EQ(second->ToString(), "<x xmlns=\"urn:y\">tu<c k=\"v\"/></x>");
  reserve.Recycle(std::move(second));

  // The same tree again comes out as it did from fresh nodes.
  EXPECT_EQ(BuildMessage(reserve)->ToString(), printed);
}

TEST(XmlNodeReserveTest, KeepsWithinItsBound) {
  XmlNodeReserve reserve;
  // Many small nodes: only as many as the bound holds are kept.
  std::unique_ptr<XmlElement> wide = reserve.NewElement("", "wide");
  for (int i = 0; i < 2000; ++i) {
    reserve.AppendAttribute(*wide, "", "a" + std::to_string(i), "value");
    wide->AppendChild(reserve.NewElement("", "child"));
  }
  reserve.Recycle(std::move(wide));
  EXPECT_LE(reserve.kept_bytes(), XmlNodeReserve::kMaxKeptBytes);
  EXPECT_GT(reserve.kept_bytes(), XmlNodeReserve::kMaxKeptBytes / 2);

  // A node holding a large string is freed, not kept.
  reserve.Clear();
  EXPECT_EQ(reserve.kept_bytes(), 0u);
  std::unique_ptr<XmlElement> big = reserve.NewElement("", "big");
  reserve.AppendText(*big, std::string(4 * XmlNodeReserve::kMaxKeptString, 'x'));
  reserve.AppendAttribute(*big, "", "v", std::string(2 * XmlNodeReserve::kMaxKeptString, 'y'));
  reserve.Recycle(std::move(big));
  EXPECT_LT(reserve.kept_bytes(), XmlNodeReserve::kMaxKeptString);
}

TEST(XmlNodeReserveTest, TakesApartDeepTreesWithoutRecursion) {
  XmlNodeReserve reserve;
  auto root = reserve.NewElement("", "r");
  XmlElement* at = root.get();
  for (int i = 0; i < 200'000; ++i) at = at->AppendChild(reserve.NewElement("", "x"));
  reserve.Recycle(std::move(root));
  EXPECT_LE(reserve.kept_bytes(), XmlNodeReserve::kMaxKeptBytes);
}

}  // namespace
}  // namespace arx::xmpp
