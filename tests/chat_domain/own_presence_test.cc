#include "chat/domain/own_presence.h"

#include <map>
#include <memory>
#include <string>
#include <vector>
#include "chat/domain/chat_storage.h"
#include "chat/domain/roster.h"

#include "chat/core/game_status.h"
#include "chat/core/presence_data.h"
#include "chat/core/presence_payload.h"
#include "gtest/gtest.h"
#include "log_capture.h"
#include "scripted_services.h"
#include "xmpp/xml/xml_names.h"

namespace arx::chat {
namespace {

using namespace Orvo::Client::Api;
using testing::RecordingSender;
using testing::ScriptedServices;
using Payload = std::map<std::string, std::string>;

constexpr uint64_t kMe = 1001;

// Builds a partial change. An empty availability leaves the stored one alone, and a missing status
// message is not the same as an empty one: PutMe then falls back on the saved setting.
UserResource Update(const std::string& availability, std::optional<std::string> status = {},
                    Payload arx = {}) {
  UserResource update;
  update.availability = availability;
  update.statusMessage = std::move(status);
  update.arx = std::move(arx);
  return update;
}

// The own presence of a connected player, with the roster as the way out and
// the game status derived from inputs the test sets.
class OwnPresenceTest : public ::testing::Test, public net::SignalReceiver {
 protected:
  OwnPresenceTest() {
    storage_->SetIdentity(xmpp::Jid("sum1001@arx.test/QS"), kMe, "Ravenholt");
    // OwnPresence learns of record changes only through this call, so without it a later UpdateMe
    // would send nothing. The counter lets a test prove that a refused request left the record
    // untouched.
    storage_->MeChanged.Connect(this, [this](const UserResource&) {
      changes_ += 1;
      presence_.OnMeChanged();
    });
    OwnRecord me;
    me.id = kMe;
    me.availability = "chat";
    storage_->StoreMe(me);
  }

  // What the last presence sent carried: its show and its payload.
  std::string LastShow() const {
    // Needs at least one sent stanza, since back() on an empty vector is undefined; callers assert
    // on the count first.
    auto stanza = testing::Parse(sender_.sent.back());
    return stanza->ChildText(xmpp::QualifiedName(xmpp::kNsClient, "show"));
  }
  Payload LastPayload() const {
    auto stanza = testing::Parse(sender_.sent.back());
    Payload payload;
    // The payload travels as text inside the status element, so it is parsed a second time after
    // the stanza itself.
    EXPECT_TRUE(ParsePresencePayload(
        stanza->ChildText(xmpp::QualifiedName(xmpp::kNsClient, "status")), payload));
    return payload;
  }
  std::string Setting() const {
    // The fallback text tells a setting that was never written from one saved as an empty string.
    return services_.settings->GetString(kStatusMessageSetting, "<unset>");
  }
  // Everything but the saved status message has arrived.
  void AllDataButTheStatusMessage() {
    // Sets three of the four flags, 0x7 in sum. Only the summoner piece brings values, icon 4021
    // and level 137; the two empty updates merely mark their data as received.
    presence_.ApplyPlayerData(OwnPresence::kSummonerData, [] {
      return SummonerUpdate({kMe, 4021, "Ravenholt", 137});
    });
    presence_.ApplyPlayerData(OwnPresence::kLoginData, [] { return UserResource(); });
    presence_.ApplyPlayerData(OwnPresence::kRankedStats, [] { return UserResource(); });
  }

  std::shared_ptr<ChatStorage> storage_ = std::make_shared<ChatStorage>();
  RecordingSender sender_;
  ScriptedServices services_{sender_};
  // Declaration order matters from here on: the roster and the presence are built from references
  // to the members above them, and are destroyed before them.
  Roster roster_{sender_, storage_, services_, *services_.settings};
  std::optional<GameflowSession> session_;
  std::optional<Lobby> lobby_;
  std::vector<std::string> sanitized_;  // what the sanitizer was asked
  int changes_ = 0;
  OwnPresence presence_{
      storage_,
      roster_,
      services_,
      *services_.settings,
      [this](const std::string& text) {
        // Every question is recorded, so a test can also show that none was asked. Returning true
        // means the text is refused, which here any text containing "darn" is.
        sanitized_.push_back(text);
        return text.find("darn") != std::string::npos;
      },
      [this](const OwnRecord& me) {
        std::vector<Queue> queues = {{400, "NORMAL"}};
        std::optional<SpectateGameInfoResource> spectate;
        std::vector<GameDataChampionSummary> champions;
        // Works on a copy and hands it to UpdateMe, so a changed game status takes the same path
        // as other record changes. session_ and lobby_ are read at each call, so a test that
        // alters them must trigger a new derivation, for instance with an empty PutMe.
        OwnRecord status = me;
        ApplyGameStatus({queues, session_, false, lobby_, spectate, champions}, 1234, status);
        return storage_->UpdateMe(status, true);
      }};
};

// Runs each request against a freshly prepared record and setting, then compares the answer, the
// stored record, the saved setting and the questions put to the sanitizer. The refused case shows
// that a failure is partial: "darn it" is dropped and "old" stays, yet away and level 9 are
// stored.
TEST_F(OwnPresenceTest, PutMeAnswersAndStoresByTheRules) {
  struct Case {
    const char* name;
    std::string current_status;  // "" for none
    std::string saved;           // the setting before; "" for none
    UserResource request;
    bool refused;  // the sanitizer refuses the status message
    std::string availability;
    std::optional<std::string> status_message;
    std::string setting_after;
    std::vector<std::string> sanitized;
  };
  const Case cases[] = {
      {"a new status message is checked, saved and applied",
       "",
       "",
       Update("", "brb"),
       false,
       "chat",
       "brb",
       "brb",
       {"brb"}},
      {"a refused one fails and the other changes still apply",
       "old",
       "old",
       Update("away", "darn it", {{"level", "9"}}),
       true,
       "away",
       "old",
       "old",
       {"darn it"}},
      {"without one, the saved status message is taken",
       "",
       "from settings",
       Update("away"),
       false,
       "away",
       "from settings",
       "from settings",
       {"from settings"}},
      {"the same text asks nobody",
       "same",
       "same",
       Update("", "same"),
       false,
       "chat",
       "same",
       "same",
       {}},
      {"the text is scrubbed before comparing, checking and saving",
       "hi ",
       "hi ",
       Update("", "hi\x01"),
       false,
       "chat",
       "hi ",
       "hi ",
       {}},
      {"a scrubbed new text is what is checked and saved",
       "",
       "",
       Update("", "gg\x07wp"),
       false,
       "chat",
       "gg wp",
       "gg wp",
       {"gg wp"}},
      {"dnd out of game goes back to the restore value",
       "",
       "",
       Update("dnd"),
       false,
       "chat",
       std::nullopt,
       "<unset>",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so what the last one saved must go first. Removing a setting
    // that does not exist has to succeed as well, as in the first round.
    ASSERT_TRUE(services_.settings->Remove(kStatusMessageSetting, false).ok());
    if (!c.saved.empty())
      ASSERT_TRUE(services_.settings->SetString(kStatusMessageSetting, c.saved, false).ok());
    UserResource reset = Update("chat");
    reset.statusMessage = c.current_status;
    storage_->UpdateMe(reset, false);
    // The reset above stored an empty string, which still counts as a message. Cases that start
    // without one need the optional itself cleared; the dnd case expects nullopt at the end.
    if (c.current_status.empty()) {
      OwnRecord me = storage_->GetMe();
      me.statusMessage.reset();
      storage_->StoreMe(me);
    }
    sanitized_.clear();

    ChatResult<OwnRecord> answer = presence_.PutMe(c.request);
    EXPECT_EQ(answer.ok(), !c.refused);
    if (c.refused) {
      EXPECT_TRUE(answer.Is(ChatError::kRefused));
      EXPECT_EQ(answer.failure().text, "contains offensive words");
    } else {
      EXPECT_EQ(answer.value().availability, c.availability);
      EXPECT_EQ(answer.value().statusMessage, c.status_message);
    }
    OwnRecord me = storage_->GetMe();
    EXPECT_EQ(me.availability, c.availability);
    EXPECT_EQ(me.statusMessage, c.status_message);
    // Only the requested keys are compared, because payload entries from earlier cases may still
    // be in the record.
    for (const auto& [key, value] : c.request.arx) EXPECT_EQ(me.arx[key], value);
    EXPECT_EQ(Setting(), c.setting_after);
    EXPECT_EQ(sanitized_, c.sanitized);
  }
}

// The status message goes escaped twice (into the payload, the payload into the presence):
// one that would make the presence longer than the service takes is refused, and nothing of
// the request is stored, sent or saved.
TEST_F(OwnPresenceTest, PutMeRefusesAStatusMessageThePresenceCannotCarry) {
  sender_.sent.clear();
  int before = changes_;
  for (const std::string& text : {std::string(300 * 1024, 'a'), std::string(30 * 1024, '&')}) {
    ChatResult<OwnRecord> answer = presence_.PutMe(Update("away", text));
    ASSERT_TRUE(answer.Is(ChatError::kTooLarge));
    EXPECT_EQ(answer.failure().text, "Status message too large");
  }
  EXPECT_EQ(storage_->GetMe().availability, "chat");
  EXPECT_FALSE(storage_->GetMe().statusMessage.has_value());
  EXPECT_EQ(Setting(), "<unset>");
  EXPECT_TRUE(sanitized_.empty());
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_EQ(changes_, before);
  // A long one that fits goes.
  ChatResult<OwnRecord> fits = presence_.PutMe(Update("away", std::string(100 * 1024, 'a')));
  ASSERT_TRUE(fits.ok()) << fits.failure().text;
  EXPECT_EQ(Setting(), std::string(100 * 1024, 'a'));
}

// Control characters become spaces, in the availability as in payload values, while entries whose
// key could not be an XML name are dropped whole: one has a space, one starts with a digit, one
// holds angle brackets. The request still succeeds.
TEST_F(OwnPresenceTest, PutMeCleansWhatThePayloadCannotCarry) {
  ChatResult<OwnRecord> answer =
      presence_.PutMe(Update("away\x02", std::nullopt,
                             {{"mood", "ok\x07"}, {"bad key", "x"}, {"1st", "x"}, {"<b>", "x"}}));
  ASSERT_TRUE(answer.ok()) << answer.failure().text;
  OwnRecord me = storage_->GetMe();
  EXPECT_EQ(me.availability, "away ");
  EXPECT_EQ(me.arx["mood"], "ok ");
  EXPECT_EQ(me.arx.count("bad key") + me.arx.count("1st") + me.arx.count("<b>"), 0u);
}

// The connection is checked before anything is touched: no record change, no signal and no saved
// status message.
TEST_F(OwnPresenceTest, PutMeWithoutASessionChangesNothing) {
  services_.connected = false;
  int before = changes_;
  ChatResult<OwnRecord> answer = presence_.PutMe(Update("away", "brb"));
  EXPECT_TRUE(answer.Is(ChatError::kNotConnected));
  EXPECT_EQ(storage_->GetMe().availability, "chat");
  EXPECT_EQ(changes_, before);
  EXPECT_EQ(Setting(), "<unset>");
}

TEST_F(OwnPresenceTest, AwayIsKeptAndComesBackAfterAGame) {
  ASSERT_TRUE(presence_.PutMe(Update("away")).ok());
  EXPECT_EQ(storage_->GetMe().restoreAvailability, "away");
  // Matchmaking forces dnd, but the player's choice survives in restoreAvailability. The empty
  // PutMe calls only make the status be derived again, first with the session and then without it.
  session_ = GameflowSession{GameflowPhase::Matchmaking, {}, {}};
  ASSERT_TRUE(presence_.PutMe(UserResource()).ok());
  EXPECT_EQ(storage_->GetMe().availability, "dnd");
  EXPECT_EQ(storage_->GetMe().restoreAvailability, "away");
  session_.reset();
  ASSERT_TRUE(presence_.PutMe(UserResource()).ok());
  EXPECT_EQ(storage_->GetMe().availability, "away");
}

TEST_F(OwnPresenceTest, PresenceWaitsForAllTheDataAndTheLastPieceSendsIt) {
  // A change before the player's data is complete is not sent.
  storage_->UpdateMe(Update("away"), true);
  AllDataButTheStatusMessage();
  // Three of four pieces are not enough, whatever has changed in the meantime.
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_EQ(presence_.flags(), 0x7u);
  // No saved status message: knowing that completes the data, which goes out
  // although the record did not change.
  presence_.OnSettingsLoaded();
  EXPECT_EQ(presence_.flags(), 0xFu);
  ASSERT_EQ(sender_.sent.size(), 1u);
  // The away written straight to the storage before the data came is not what goes out here.
  EXPECT_EQ(LastShow(), "chat");
  EXPECT_EQ(LastPayload()["level"], "137");
  EXPECT_EQ(LastPayload()["profileIcon"], "4021");
  // From now on every change goes out at once.
  storage_->UpdateMe(Update("away"), true);
  ASSERT_EQ(sender_.sent.size(), 2u);
  EXPECT_EQ(LastShow(), "away");
}

// The last piece both changes the record and completes the data. Each is a reason to send, and
// together they must still give one stanza, with the status message that was loaded long before.
TEST_F(OwnPresenceTest, LastDataThatChangesTheRecordSendsOnce) {
  ASSERT_TRUE(services_.settings->SetString(kStatusMessageSetting, "back soon", false).ok());
  presence_.OnSettingsLoaded();
  presence_.ApplyPlayerData(OwnPresence::kLoginData, [] { return UserResource(); });
  presence_.ApplyPlayerData(OwnPresence::kRankedStats, [] { return UserResource(); });
  EXPECT_TRUE(sender_.sent.empty());
  presence_.ApplyPlayerData(OwnPresence::kSummonerData, [] {
    return SummonerUpdate({kMe, 7, "Ravenholt", 12});
  });
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(LastPayload()["statusMsg"], "back soon");
  EXPECT_EQ(LastPayload()["level"], "12");
}

TEST_F(OwnPresenceTest, DataWithoutASessionWaitsForTheNextConnection) {
  services_.connected = false;
  ASSERT_TRUE(services_.settings->SetString(kStatusMessageSetting, "afk", false).ok());
  presence_.OnSettingsLoaded();
  presence_.ApplyPlayerData(OwnPresence::kSummonerData, [] {
    return SummonerUpdate({kMe, 7, "Ravenholt", 12});
  });
  // The login data's level only stands in for the summoner's: it is decided
  // when the update is applied.
  ChatLoginDataPacket packet;
  // Level 3 here competes with the 12 from the summoner data queued earlier, and 12 must win.
  // Asking for the level right now would find none and let the 3 in, hence the check inside the
  // lambda. The packet is captured by value because the call is put off until the connection.
  packet.allSummonerData.summonerLevelAndPoints.summonerLevel = 3;
  packet.playerStatSummaries.playerStatSummarySet = {{"Unranked", 0, 0, 5, 0, 1}};
  presence_.ApplyPlayerData(OwnPresence::kLoginData, [this, packet] {
    return LoginDataUpdate(packet, storage_->GetMe().arx.count("level") != 0);
  });
  presence_.ApplyPlayerData(OwnPresence::kRankedStats, [] { return UserResource(); });
  // The three player data pieces count as received although nothing has been applied, as the empty
  // payload shows. The saved status message is not counted until the session connects, which then
  // brings 0xF.
  EXPECT_EQ(presence_.flags(), 0x7u);
  EXPECT_EQ(storage_->GetMe().arx.size(), 0u);

  services_.connected = true;
  presence_.OnSessionConnected();
  EXPECT_EQ(presence_.flags(), 0xFu);
  OwnRecord me = storage_->GetMe();
  EXPECT_EQ(me.name, "Ravenholt");
  EXPECT_EQ(me.icon, 7);
  EXPECT_EQ(me.statusMessage, "afk");
  EXPECT_EQ(me.arx["level"], "12");
  EXPECT_EQ(me.arx["wins"], "5");
  ASSERT_FALSE(sender_.sent.empty());
  EXPECT_EQ(LastPayload()["wins"], "5");
  // Applied once only.
  size_t sent = sender_.sent.size();
  presence_.OnSessionConnected();
  EXPECT_EQ(sender_.sent.size(), sent);
}

// With 0xF reached, the check leaves a log line and nothing else: no second presence and no
// give-up mark in the flags.
TEST_F(OwnPresenceTest, CheckWithAllDataOnlySaysSo) {
  testing::LogCapture log;
  AllDataButTheStatusMessage();
  presence_.OnSettingsLoaded();
  size_t sent = sender_.sent.size();
  presence_.VerifyPresenceData();
  EXPECT_EQ(sender_.sent.size(), sent);
  EXPECT_EQ(presence_.flags(), 0xFu);
  EXPECT_TRUE(log.Contains(runtime::kLogAlways, "processing job to verify presence data"));
  EXPECT_FALSE(log.Contains(runtime::kLogWarn, "Sending out what presence data we do have!"));
}

// With only the login data in, the check names the three missing pieces, sends what there is and
// remembers that it gave up.
TEST_F(OwnPresenceTest, CheckGivesUpAndSendsThePlayersOwnAvailability) {
  testing::LogCapture log;
  presence_.ApplyPlayerData(OwnPresence::kLoginData, [] { return UserResource(); });
  storage_->UpdateMe(Update("away"), true);
  ASSERT_TRUE(sender_.sent.empty());
  presence_.VerifyPresenceData();
  // 0x2 is the login data and 0x8000 the mark that the check gave up; the missing pieces are not
  // passed off as received.
  EXPECT_EQ(presence_.flags(), 0x8002u);
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(LastShow(), "away");
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    // The "processing job" line is logged at kLogAlways, which passes this filter too, so it heads
    // the expected list.
    if (line.level >= runtime::kLogWarn) lines.push_back(line.text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "processing job to verify presence data",
                       "Did not receive summoner data in time for sending out presence!",
                       "Did not receive ranked stats data in time for sending out presence!",
                       "Did not receive saved status message in time for sending out presence!",
                       "Sending out what presence data we do have!"}));
  // Having given up, the check also opens the way for later changes, although the data is still
  // incomplete.
  storage_->UpdateMe(Update("chat"), true);
  EXPECT_EQ(sender_.sent.size(), 2u);
}

// A presence needs some availability, so an empty one is filled with "chat" in the record itself.
// Filling it is a change of its own, but still only one stanza may go out.
TEST_F(OwnPresenceTest, CheckGivesAnEmptyAvailabilityTheInitialOne) {
  OwnRecord me = storage_->GetMe();
  me.availability.clear();
  storage_->StoreMe(me);
  presence_.VerifyPresenceData();
  EXPECT_EQ(storage_->GetMe().availability, "chat");
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(LastShow(), "chat");
}

// An open link is a condition apart from the connected session: here the data is complete and the
// record changes, yet nothing may reach the sender.
TEST_F(OwnPresenceTest, NothingIsSentWhileTheLinkIsClosed) {
  sender_.open = false;
  AllDataButTheStatusMessage();
  presence_.OnSettingsLoaded();
  storage_->UpdateMe(Update("away"), true);
  EXPECT_TRUE(sender_.sent.empty());
}

}  // namespace
}  // namespace arx::chat
