// The requests of one manager that still wait for the service's answer, by
// stanza id (or by the key a room join or exit is known under). Answers come
// on the session's thread while the plugin thread registers and counts, so
// every access is under the table's mutex.
#pragma once

#include <cstddef>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "chat/core/xmpp_result.h"
#include "xmpp/xml/xml_element.h"

namespace arx::chat {

class PendingRequests {
 public:
  using Result = Orvo::Client::XmppResult;

  // Registers a request under `key` and returns the future of its answer. A
  // request already pending under the key is replaced; its waiter is told so
  // (a failure) rather than left hanging or handed a broken promise.
  [[nodiscard]] std::future<Result> Register(const std::string& key);
  // Fulfils the request of `key` and forgets it; false when none is pending.
  bool Settle(const std::string& key, const Result& result);
  // Settles the request an IQ answer names by its id: an error with the
  // stanza's failure, a result with success. True for a result, whose content
  // the caller may still read.
  bool SettleResponse(const arx::xmpp::XmlElement& response);
  // Fulfils every pending request with `result` (the link went away).
  void SettleAll(const Result& result);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::promise<Result>> pending_;
};

}  // namespace arx::chat
