#include "chat/domain/roster.h"

#include "chat/domain/chat_storage.h"

namespace arx::chat {

Roster::Roster(XmppSession& session, std::shared_ptr<ChatStorage> storage,
               ChatPluginServices& services)
    : session_(session), storage_(std::move(storage)), services_(services) {}

// The roster request, its merge and the presence intake come with the friends
// list; until then no roster is asked for and the session is never ready for
// presences, so the plugin's data check gives up waiting for it.
void Roster::RequestRoster() {}

}  // namespace arx::chat
