/*
 * Converts between player ids and chat addresses, with id 0 and the empty address standing for no
 * player, and reads decimal numbers without throwing.
 */
#include "chat/domain/friend_address.h"

#include <charconv>

namespace arx::chat {

uint64_t FriendIdOf(const xmpp::Jid& address) {
  if (!address.IsValid() || !address.IsBare() || address.Domain() != kBaseDomain) return 0;
  const std::string& node = address.Node();
  // A node of just "sum" has no digit to look at: the size test turns it away before node[3] is
  // read below.
  if (node.size() <= 3 || node.compare(0, 3, "sum") != 0) return 0;
  // One spelling per player: "sum01" is not "sum1".
  if (node[3] == '0') return 0;
  uint64_t id = 0;
  const char* end = node.data() + node.size();
  auto [next, error] = std::from_chars(node.data() + 3, end, id);
  // A number too large for 64 bits sets the error, and text after the digits leaves `next` short
  // of the end: "sum12x" gives 0, not 12.
  if (error != std::errc() || next != end) return 0;
  return id;
}

uint64_t SenderIdOf(const xmpp::Jid& sender) { return FriendIdOf(sender.Bare()); }

xmpp::Jid FriendAddress(uint64_t id) {
  if (id == 0) return xmpp::Jid();
  return xmpp::Jid("sum" + std::to_string(id), kBaseDomain, "");
}

std::optional<int32_t> ParseInt32(std::string_view text) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [next, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || next != end) return std::nullopt;
  return value;
}

std::optional<int32_t> ParseLeadingInt32(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\n\r\f\v");
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  // from_chars accepts a minus but no plus, so " +12abc" is cut to "12abc" here and reads as 12.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int32_t value = 0;
  auto [next, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  return value;
}

}  // namespace arx::chat
