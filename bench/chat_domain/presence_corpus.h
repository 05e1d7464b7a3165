// The server's side of a presence storm on a 500-friend roster: the roster
// result and a stream of 20,000 presences of those friends (a tenth of them
// going offline), the same bytes in every benchmark that reads presences.
#pragma once

#include <random>
#include <string>

namespace arx::chat {

inline constexpr int kPresences = 20'000;
inline constexpr int kFriends = 500;

// The stream element is left open, as on a live connection, and its default namespace applies to
// the presences that follow, which declare none.
inline constexpr char kStreamHeader[] =
    "<?xml version='1.0'?><stream:stream from='arx.test' id='1' version='1.0' "
    "xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";

struct PresenceCorpus {
  std::string roster;
  std::string stream;
};

// Built once, at the first call, and then shared as a constant; the initialization of a local
// static is thread-safe.
inline const PresenceCorpus& GetPresenceCorpus() {
  static const PresenceCorpus corpus = [] {
    PresenceCorpus c;
    c.roster =
        "<iq xmlns='jabber:client' type='result' id='rst_req_0'>"
        "<query xmlns='jabber:iq:orvolabs:roster'>";
    // Ids run from 2 to 501 and the groups from g0 to g6, so sum2 is in g2 and sum7 in g0.
    for (int i = 2; i < kFriends + 2; ++i) {
      c.roster += "<item jid='sum" + std::to_string(i) + "@arx.test' name='p" + std::to_string(i) +
                  "' subscription='both'><group priority='1'>g" + std::to_string(i % 7) +
                  "</group></item>";
    }
    c.roster += "</query></iq>";
    // The fixed seed makes the draws repeat from run to run. Adding or removing a draw below
    // changes the presences after it.
    std::mt19937 rng(7);
    const char* shows[] = {"chat", "away", "dnd", "mobile"};
    c.stream = kStreamHeader;
    for (int i = 0; i < kPresences; ++i) {
      // Gives 2 to 501, the same ids as in the roster, so each presence belongs to a friend listed
      // there.
      int id = 2 + static_cast<int>(rng() % kFriends);
      bool phone = rng() % 4 == 0;
      c.stream += "<presence from='sum" + std::to_string(id) + "@arx.test/" +
                  (phone ? "phone" : "QS") + "'>";
      if (rng() % 10 == 0) {
        // Turns the start tag just written into an empty element: the closing ">" is replaced by "
        // type='unavailable'/>", and the continue skips the content and the end tag.
        c.stream.replace(c.stream.size() - 1, 1, " type='unavailable'/>");
        continue;
      }
      // A phone always shows "mobile", index 3, and the others draw from the first three. The
      // status content is escaped, so an XML parser sees it as text and not as child elements.
      c.stream += std::string("<show>") + shows[phone ? 3 : rng() % 3] +
                  "</show><status>&lt;body&gt;&lt;profileIcon&gt;" + std::to_string(rng() % 5000) +
                  "&lt;/profileIcon&gt;&lt;level&gt;" + std::to_string(rng() % 500) +
                  "&lt;/level&gt;&lt;gameStatus&gt;outOfGame&lt;/gameStatus&gt;&lt;statusMsg&gt;"
                  "gg wp&lt;/statusMsg&gt;&lt;/body&gt;</status>"
                  "<last_online>2026-01-02 03:04:05.678</last_online></presence>";
    }
    return c;
  }();
  return corpus;
}

}  // namespace arx::chat
