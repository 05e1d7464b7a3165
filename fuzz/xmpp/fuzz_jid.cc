// Parses arbitrary text as a JID and checks what a prepared JID promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "xmpp/xml/jid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  arx::xmpp::Jid jid(text);
  if (!jid.IsValid()) {
    if (!jid.IsEmpty() || !jid.ToString().empty()) std::abort();
    return 0;
  }
  if (jid.Node().size() >= 1024 || jid.Domain().size() >= 1024 || jid.Resource().size() >= 1024) {
    std::abort();
  }
  for (char c : jid.Node()) {
    if (c >= 'A' && c <= 'Z') std::abort();
  }
  for (char c : jid.Domain()) {
    if (c >= 'A' && c <= 'Z') std::abort();
  }
  // Preparation is idempotent: the printed form parses to the same address.
  std::string printed = jid.ToString();
  arx::xmpp::Jid again(printed);
  if (!(again == jid) || again.ToString() != printed) std::abort();
  arx::xmpp::Jid parts(jid.Node(), jid.Domain(), jid.Resource());
  if (!(parts == jid)) std::abort();
  if (!jid.Bare().BareEquals(jid) || !jid.Bare().IsBare()) std::abort();
  return 0;
}
