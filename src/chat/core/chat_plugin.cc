#include "chat/core/chat_plugin.h"
