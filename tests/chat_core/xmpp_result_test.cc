/*
 * Builds XmppResult values from parsed stanzas and from an engine return code, and compares them
 * with literals.
 */
#include "chat/core/xmpp_result.h"

#include <gtest/gtest.h>

#include "xmpp/xml/xml_element.h"

namespace Orvo::Client {
namespace {

using arx::xmpp::XmlElement;

TEST(XmppResultTest, ErrorStanzaGivesCodeTypeConditionAndText) {
  auto stanza = XmlElement::ParseElement(
      "<iq xmlns=\"jabber:client\" type=\"error\" id=\"7\"><query/>"
      "<error code=\"404\" type=\"cancel\"><item-not-found "
      "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/><text "
      "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\">no such player</text></error></iq>");
  ASSERT_NE(stanza, nullptr);
  EXPECT_EQ(XmppResult::FromStanza(*stanza),
            (XmppResult{false, 404, "cancel", "item-not-found", "no such player"}));
}

// The first stanza has an error child but type result, the second type error but no child. Neither
// half is enough: code 1 is not picked up.
TEST(XmppResultTest, StanzaThatIsNoErrorGivesAnEmptyFailure) {
  for (const char* text :
       {"<iq type=\"result\"><error code=\"1\"/></iq>", "<iq type=\"error\"/>"}) {
    auto stanza = XmlElement::ParseElement(text);
    ASSERT_NE(stanza, nullptr);
    EXPECT_EQ(XmppResult::FromStanza(*stanza), XmppResult{}) << text;
  }
}

// The code's readable name is appended to the caller's text after " - ".
TEST(XmppResultTest, ReturnCodeNamesItself) {
  EXPECT_EQ(
      XmppResult::FromReturn(arx::xmpp::XmppReturn::BadState, "Failed to send activeness IQ").text,
      "Failed to send activeness IQ - Bad state");
}

}  // namespace
}  // namespace Orvo::Client
