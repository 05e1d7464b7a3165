/*
 * Turns one refusal into a log line and a stored error; the code and condition reach only the
 * latter.
 */
#include "chat/domain/refused_stanza.h"

#include "chat/domain/chat_storage.h"
#include "runtime/log.h"

namespace arx::chat {

void ReportRefusedStanza(ChatStorage& storage, const std::string& name, const std::string& id,
                         const std::string& from, uint64_t code, const char* condition,
                         const std::string& why) {
  runtime::Log(runtime::kLogWarn, runtime::kLogDbg, "refused %s '%s' from '%s': %s", name.c_str(),
               id.c_str(), from.c_str(), why.c_str());
  // Name "message", id "a1" and why "no body" give "message 'a1': no body"; the sender goes
  // separately.
  storage.RecordError(from, code, condition, name + " '" + id + "': " + why);
}

}  // namespace arx::chat
