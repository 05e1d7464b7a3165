/*
 * Matches answers to waiting callers through one table of promises. Register stores a promise and
 * hands out its future; the settling methods fulfil the promise and drop its entry. An answer
 * whose key is not in the table is ignored, so a caller has to register before it sends.
 */
#include "chat/domain/pending_requests.h"

#include <utility>

#include "xmpp/xml/xml_names.h"

namespace arx::chat {

std::future<PendingRequests::Result> PendingRequests::Register(const std::string& key) {
  std::promise<Result> promise;
  std::future<Result> future = promise.get_future();
  // Carries the old promise out of the locked block, so its waiter is answered after the mutex is
  // released.
  std::promise<Result> replaced;
  bool had_one = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(key);
    if (it != pending_.end()) {
      replaced = std::move(it->second);
      had_one = true;
      it->second = std::move(promise);
    } else {
      pending_.emplace(key, std::move(promise));
    }
  }
  // Its waiter gets an answer rather than a broken promise.
  if (had_one)
    replaced.set_value(Result{false, 409, "cancel", "conflict", "Replaced by a newer request"});
  return future;
}

bool PendingRequests::Settle(const std::string& key, const Result& result) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pending_.find(key);
  if (it == pending_.end()) return false;
  it->second.set_value(result);
  // Erased under the same lock, so a second answer for the key returns false instead of setting
  // the promise twice, which would throw.
  pending_.erase(it);
  return true;
}

void PendingRequests::SettleAll(const Result& result) {
  std::map<std::string, std::promise<Result>> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap empties the table in one step; a request registered after it stays pending.
    taken.swap(pending_);
  }
  for (auto& [key, promise] : taken) promise.set_value(result);
}

size_t PendingRequests::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

bool PendingRequests::SettleResponse(const xmpp::XmlElement& response) {
  const std::string& id = response.GetAttribute(xmpp::kQnId);
  const std::string& type = response.GetAttribute(xmpp::kQnType);
  if (type == "error") {
    Settle(id, Result::FromStanza(response));
    return false;
  }
  if (type != "result") return false;
  Settle(id, Result::Success());
  return true;
}

}  // namespace arx::chat
