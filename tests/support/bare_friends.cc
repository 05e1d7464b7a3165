#include "bare_friends.h"

#include "xmpp/client/xmpp_client.h"
#include "xmpp/xml/xml_element.h"

namespace arx::testing {

using xmpp::EngineState;
using xmpp::XmlElement;
using xmpp::testing::XmppConnection;

std::string FriendPresence(int change) {
  static const char* kShows[] = {"chat", "away", "dnd"};
  return std::string("<presence><show>") + kShows[change % 3] +
         "</show><status>&lt;body&gt;&lt;profileIcon&gt;" + std::to_string(1 + change % 50) +
         "&lt;/profileIcon&gt;&lt;statusMsg&gt;round " + std::to_string(change) +
         "&lt;/statusMsg&gt;&lt;/body&gt;</status></presence>";
}

BareFriends::BareFriends(const xmpp::testing::DevService& service, int first_account, int count)
    : service_(service), first_account_(first_account), count_(count) {}

bool BareFriends::Connect(std::string* error) {
  for (int i = 0; i < count_; ++i) {
    auto connection = std::make_unique<XmppConnection>();
    connection->record_traffic = false;
    auto settings =
        XmppConnection::Settings(service_, static_cast<size_t>(first_account_ + i - 1001));
    settings.resource = "QS";
    connection->Start(settings);
    connections_.push_back(std::move(connection));
  }
  for (int i = 0; i < count_; ++i) {
    if (!connections_[i]->WaitForState(EngineState::Open, 60)) {
      *error = "friend sum" + std::to_string(first_account_ + i) + " did not log in";
      return false;
    }
    Send(i, {FriendPresence(0)});
  }
  return true;
}

void BareFriends::Send(int index, const std::vector<std::string>& stanzas) {
  XmppConnection& connection = *connections_[index];
  connection.RunOnThread([&] {
    if (!connection.pump()->Client()) return;
    for (const std::string& stanza : stanzas) {
      std::unique_ptr<XmlElement> element = XmlElement::ParseElement(stanza);
      if (element) connection.pump()->Client()->SendStanza(*element);
    }
  });
}

}  // namespace arx::testing
