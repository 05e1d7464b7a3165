#include "chat/domain/privacy.h"

#include "chat/domain/chat_storage.h"

namespace arx::chat {

Privacy::Privacy(XmppSession& session, std::shared_ptr<ChatStorage> storage,
                 ChatPluginServices& services)
    : session_(session), storage_(std::move(storage)), services_(services) {}

// The privacy list request comes with the blocked players; until then the
// blocked list is never reported and the data check gives up waiting for it.
void Privacy::RequestPrivacyList() {}

}  // namespace arx::chat
