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

TEST(XmppResultTest, StanzaThatIsNoErrorGivesAnEmptyFailure) {
  for (const char* text :
       {"<iq type=\"result\"><error code=\"1\"/></iq>", "<iq type=\"error\"/>"}) {
    auto stanza = XmlElement::ParseElement(text);
    ASSERT_NE(stanza, nullptr);
    EXPECT_EQ(XmppResult::FromStanza(*stanza), XmppResult{}) << text;
  }
}

TEST(XmppResultTest, ReturnCodeNamesItself) {
  EXPECT_EQ(
      XmppResult::FromReturn(arx::xmpp::XmppReturn::BadState, "Failed to send activeness IQ").text,
      "Failed to send activeness IQ - Bad state");
}

TEST(XmppResultTest, ResponseStatusIsTheCodeOnlyWhenItIsAnHttpError) {
  struct Case {
    uint32_t code;
    int32_t status;
  } cases[] = {{404, 404}, {400, 400}, {599, 599}, {0, 500},
               {4, 500},   {399, 500}, {600, 500}, {403, 403}};
  for (const Case& c : cases) {
    auto answer = ResultToResponse(XmppResult{false, c.code, "cancel", "gone", "text"});
    EXPECT_EQ(answer.status, c.status) << c.code;
    EXPECT_FALSE(answer.result.ok());
    EXPECT_EQ(answer.result.error(), "cancel gone text");
  }
  EXPECT_TRUE(ResultToResponse(XmppResult::Success()).result.ok());
}

}  // namespace
}  // namespace Orvo::Client
