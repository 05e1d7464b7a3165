/*
 * Purges a dying handler's messages from every queue still registered.
 */
#include "net/message_handler.h"

#include "net/message_queue_manager.h"

namespace arx::net {

MessageHandler::~MessageHandler() { MessageQueueManager::Clear(this); }

}  // namespace arx::net
