// What the server is told of the player's attention: the game's silence, the player's own
// requests, sessions that open fresh or resumed, servers without the feature, refused sends.
#include "chat/core/client_state_indication.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace arx::chat {
namespace {

// One step of a case: 'o' a session opens that offers the feature, 'n' one that does not,
// 'c' the session closes, 's' chat is silenced, 'e' the silence ends, 'l' the player looks,
// 'r' the sender refuses from here on, 'R' it sends again.
struct Case {
  const char* name;
  const char* steps;
  std::vector<std::string> told;  // "a" active, "i" inactive, in order
};

TEST(ClientStateIndicationTest, TellsTheServerOnlyWhatItMayNotKnow) {
  const Case cases[] = {
      {"a fresh session is active already", "o", {}},
      {"a game silences and its end wakes", "ose", {"i", "a"}},
      {"the same silence twice is said once", "osse", {"i", "a"}},
      {"looking during the game: active until the next", "oslses", {"i", "a", "i"}},
      {"looking while active says nothing", "oll", {}},
      {"silenced before the session", "so", {"i"}},
      {"silenced across a reconnect", "osco", {"i", "i"}},
      {"the game ended while away", "oscoe", {"i", "i", "a"}},
      {"active again before a reconnect", "oseco", {"i", "a"}},
      {"ended between sessions: active after inactive", "osceo", {"i", "a"}},
      {"a server without the feature hears nothing", "nsle", {}},
      {"a server without it, then one with it", "nscoe", {"i", "a"}},
      {"nothing while closed", "osclo", {"i", "a"}},
      {"a refused send is said on the next session", "orscRo", {"i"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> told;
    bool refuse = false;
    ClientStateIndication csi([&](const std::string& text) {
      if (refuse) return false;
      told.push_back(text == ClientStateIndication::kActive     ? "a"
                     : text == ClientStateIndication::kInactive ? "i"
                                                                : text);
      return true;
    });
    for (const char* step = c.steps; *step; ++step) {
      switch (*step) {
        case 'o':
          csi.OnSessionOpen(true);
          break;
        case 'n':
          csi.OnSessionOpen(false);
          break;
        case 'c':
          csi.OnSessionClosed();
          break;
        case 's':
          csi.SetSilenced(true);
          break;
        case 'e':
          csi.SetSilenced(false);
          break;
        case 'l':
          csi.PlayerLooks();
          break;
        case 'r':
          refuse = true;
          break;
        case 'R':
          refuse = false;
          break;
      }
    }
    EXPECT_EQ(told, c.told);
  }
}

}  // namespace
}  // namespace arx::chat
