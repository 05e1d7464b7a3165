// The player's own presence end to end: two development hosts, each with the
// plugin logged in to the development chat service as one of two accounts who
// are friends. Player A's core data and game flow change; player B's friend
// entry of A shows what A's presence carried.
#include <httplib.h>
#include <rapidjson/document.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev_service.h"
#include "devhost_event_reader.h"
#include "devhost_process.h"

namespace {

using arx::testing::DevhostProcess;
using arx::testing::Eventually;
using arx::xmpp::testing::DevService;
using namespace std::chrono_literals;

using Keys = std::map<std::string, std::string>;

// The number is also written out in the text of this file: Phase() puts summonerId 1005 on team
// two, the lobby of the game-flow test lists member 1005 as owner, and the activity checks look
// for "sum1005". Changing the constant alone would leave those places speaking of another account.
constexpr int kPlayerA = 1005;
constexpr int kPlayerB = 1006;

// A status of 0 stands for a request that got no HTTP answer, so a comparison with a real status
// code fails instead of crashing on a missing result.
struct Answer {
  int status = 0;
  std::string body;
};

// A friend entry as another player's plugin serves it.
struct FriendView {
  bool found = false;
  std::string availability;
  std::string status_message;
  int icon = 0;
  Keys arx;

  // An empty value is never carried: it reads as an absent key.
  bool Has(const Keys& keys) const {
    // Only the keys asked for are compared; further keys in the entry do not matter. An expected
    // {"championId", ""} holds when the key is absent or present but empty, while an expected
    // {"championId", "2"} fails on an absent key.
    for (const auto& [key, value] : keys) {
      auto it = arx.find(key);
      if (it == arx.end() ? !value.empty() : it->second != value) return false;
    }
    return true;
  }
  std::string Describe() const {
    std::string text = availability + " icon " + std::to_string(icon) + " '" + status_message + "'";
    for (const auto& [key, value] : arx) text += " " + key + "=" + value;
    return text;
  }
};

// One player: a development host with the plugin, seeded with realistic data
// of the account, logged in the way the client's core does it.
class Player {
 public:
  // The service is kept by reference, so it must outlive the player. The fixture passes its static
  // one, while the players live for a single test.
  Player(const DevService& service, int account, std::string name)
      : service_(service), account_(account), name_(std::move(name)) {}

  // The ASSERT leaves only this method, with no client made, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE before sending requests. The port is known only once the new process
  // reports it, which is why the client is built last.
  void Start() {
    process_ = std::make_unique<DevhostProcess>(ARX_DEVHOST_PROGRAM, ARX_PLUGIN_PATH, Seed(), "");
    int port = process_->WaitForPort();
    ASSERT_GT(port, 0) << process_->log();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    client_->set_read_timeout(30, 0);
  }
  // The log goes away with the process: after a Stop and a new Start, log() holds the lines of the
  // new run only. The request methods need a started player, since the client is dropped here too.
  void Stop() {
    if (process_) process_->Stop(SIGTERM);
    client_.reset();
    process_.reset();
  }
  bool running() const { return process_ != nullptr; }

  // Credentials, the login data of the session and a succeeded login.
  void LogIn() {
    // The session with state SUCCEEDED is put last, so the credentials and the login data packet
    // are already in the core when the login is announced. An account unknown to the service
    // leaves the password empty, and the login then cannot succeed with it.
    const std::string id = std::to_string(account_);
    std::string password;
    for (const auto& [user, secret] : service_.accounts) {
      if (user == "sum" + id) password = secret;
    }
    Core("/arx-login/v1/login-platform-credentials",
         R"({"username":"sum)" + id + R"(","password":")" + password + R"(","gasToken":null})");
    Core("/arx-login/v1/login-data-packet", LoginData());
    Core("/arx-login/v1/session", R"({"state":"SUCCEEDED","accountId":)" + id +
                                      R"(,"username":"sum)" + id + R"(","summonerId":)" + id +
                                      R"(,"isNewPlayer":false,"gasToken":null})");
  }
  bool Loaded() {
    return Eventually(
        [&] { return Get("/arx-chat/v1/session").body.find(R"("loaded")") != std::string::npos; },
        30s);
  }

  // Changes a core resource: PUT with a value, DELETE without.
  void Core(const std::string& path, const std::string& json) {
    // An empty text means DELETE, so a resource cannot be set to an empty body through this
    // method. The ASSERT below ends only this method, not the test that called it; a failed change
    // shows up as a recorded failure while the caller goes on.
    auto r = json.empty() ? client_->Delete("/core" + path)
                          : client_->Put("/core" + path, json, "application/json");
    ASSERT_TRUE(r) << path;
    EXPECT_LT(r->status, 300) << path << ": " << r->body;
  }
  Answer Get(const std::string& path) { return Of(client_->Get(path)); }
  Answer Put(const std::string& path, const std::string& json) {
    return Of(client_->Put(path, json, "application/json"));
  }
  Answer Post(const std::string& path, const std::string& json) {
    return Of(client_->Post(path, json, "application/json"));
  }
  Answer Delete(const std::string& path) { return Of(client_->Delete(path)); }

  // A missing friend, a failed request and an unreadable body all give a view with found false and
  // empty fields. Callers can therefore poll this while the entry does not exist yet.
  FriendView Friend(int id) {
    FriendView view;
    Answer answer = Get("/arx-chat/v1/friends/" + std::to_string(id));
    rapidjson::Document doc;
    if (answer.status != 200 || doc.Parse(answer.body.c_str()).HasParseError() || !doc.IsObject())
      return view;
    view.found = true;
    if (doc.HasMember("availability")) view.availability = doc["availability"].GetString();
    if (doc.HasMember("statusMessage")) view.status_message = doc["statusMessage"].GetString();
    if (doc.HasMember("icon")) view.icon = doc["icon"].GetInt();
    if (doc.HasMember("arx") && doc["arx"].IsObject()) {
      // The values are read as strings, numbers included, which is why the tests expect "137" and
      // "4021" rather than integers.
      for (auto& member : doc["arx"].GetObject())
        view.arx[member.name.GetString()] = member.value.GetString();
    }
    return view;
  }
  // Waits until this player's entry of `id` shows `availability` (unless
  // empty) and `keys`.
  bool Sees(int id, const std::string& availability, const Keys& keys, FriendView* last,
            std::chrono::seconds limit = 20s) {
    // Each poll overwrites *last, so after a timeout it holds the latest view and the caller can
    // print with Describe() what B saw instead of the expected entry.
    return Eventually(
        [&] {
          *last = Friend(id);
          return last->found && (availability.empty() || last->availability == availability) &&
                 last->Has(keys);
        },
        limit);
  }

  // Ends every friendship and request of this player.
  void ForgetEveryone() {
    // The ids come from a parsed copy of the list, so deleting on the host while looping does not
    // disturb the loop. A list that cannot be read is skipped and the results of the deletes are
    // not looked at: this is cleanup, not a check.
    for (const char* list : {"/arx-chat/v1/friends", "/arx-chat/v1/friend-requests"}) {
      rapidjson::Document doc;
      Answer answer = Get(list);
      if (answer.status != 200 || doc.Parse(answer.body.c_str()).HasParseError() || !doc.IsArray())
        continue;
      for (auto& entry : doc.GetArray()) {
        Delete(std::string(list) + "/" + std::to_string(entry["id"].GetUint64()));
      }
    }
  }

  std::string log() const { return process_ ? process_->log() : std::string(); }
  int account() const { return account_; }
  const std::string& name() const { return name_; }

 private:
  // An httplib result is false when no response came, and reading its status then would be
  // invalid. It is turned into status 0 here, so the callers need no check of their own.
  static Answer Of(const httplib::Result& r) {
    return r ? Answer{r->status, r->body} : Answer{0, "no answer"};
  }

  std::string LoginData() const {
    // The figures are chosen to tell sources apart. The summoner level is 136 here but 137 in the
    // seed, and the friend is expected to see 137. The ranked solo line has wins of its own, 61,
    // which must not slip into the normal wins.
    return R"({"playerStatSummaries":{"playerStatSummarySet":[
        {"playerStatSummaryType":"Unranked","rating":0,"maxRating":0,"wins":120,"losses":98,"leaves":3},
        {"playerStatSummaryType":"Unranked3x3","rating":0,"maxRating":0,"wins":15,"losses":11,"leaves":1},
        {"playerStatSummaryType":"Cap5x5","rating":0,"maxRating":0,"wins":4,"losses":2,"leaves":0},
        {"playerStatSummaryType":"RankedSolo5x5","rating":1480,"maxRating":1530,"wins":61,"losses":57,"leaves":2}]},
      "allSummonerData":{"summonerLevelAndPoints":{"expPoints":2310,"summonerLevel":136}}})";
  }

  std::string Seed() const {
    const std::string id = std::to_string(account_);
    // The three ranked entries differ in league name, wins and division, so the friend's view
    // reveals which one was taken. The expected one is RANKED_FLEX_TT: GOLD division 3 stands
    // above GOLD division 4 and SILVER division 1. Champion 2 has the alias Tidewarden, which the
    // game-flow test expects as skinname, and "darn" among the sanitizer's words is what the
    // status message test trips over.
    return R"({"resources": {
      "/data-store/v1/install-settings/globals": {"region": "DEV"},
      "/data-store/v1/system-settings/region_data": {"DEV": {"servers": {"chat": {
          "chat_host": "127.0.0.1", "chat_port": )" +
           std::to_string(service_.tls_port) + R"(, "allow_self_signed_cert": false}}}},
      "/arx-platform-config/v1/namespaces/Chat/GasTokenChatEnabled": false,
      "/arx-summoner/v1/summoners/)" +
           id + R"(": {"summonerId": )" + id + R"(, "profileIconId": 4021,
          "displayName": ")" +
           name_ + R"(", "summonerLevel": 137},
      "/arx-ranked-stats/v1/stats/)" +
           id + R"(": {"summonerId": )" + id + R"(, "rankedData": [
          {"rankedQueue": "RANKED_SOLO_5x5", "rankedTier": "SILVER", "division": 1,
           "leagueName": "Ashen Wardens", "wins": 61, "games": 118},
          {"rankedQueue": "RANKED_FLEX_SR", "rankedTier": "GOLD", "division": 4,
           "leagueName": "Gilded Foxes", "wins": 10, "games": 25},
          {"rankedQueue": "RANKED_FLEX_TT", "rankedTier": "GOLD", "division": 3,
           "leagueName": "Tidecallers", "wins": 22, "games": 40}]},
      "/arx-game-queues/v1/queues": [{"id": 400, "type": "NORMAL"}, {"id": 420,
          "type": "RANKED_SOLO_5x5"}, {"id": 830, "type": "BOT"}],
      "/arx-game-data/assets/v1/champion-summary.json": [{"id": 1, "alias": "Emberfang"},
          {"id": 2, "alias": "Tidewarden"}, {"id": 3, "alias": "Stoneveil"}],
      "/arx-gameflow/v1/spectate": false,
      "/sanitizer/v1/status": {"ready": true, "platformID": "DEV", "locale": "en_US"},
      "/sanitizer/v1/words": ["darn", "heck"],
      "/arx-player-preferences/v1/player-preferences-ready": true,
      "/arx-player-preferences/v1/preference/VeySocialPreferences": {
          "type": "VeySocialPreferences", "data": "", "hash": "", "modified": 0}
    }})";
  }

  const DevService& service_;
  int account_;
  std::string name_;
  std::unique_ptr<DevhostProcess> process_;
  std::unique_ptr<httplib::Client> client_;
};

// Looks the account up in the service's name list, whose lines hold a user, a blank and the
// display name. An unknown account or an unreadable file gives an empty name, which SetUp refuses.
std::string DisplayName(const DevService& service, int account) {
  std::ifstream names(service.dir + "/names.txt");
  const std::string user = "sum" + std::to_string(account);
  for (std::string line; std::getline(names, line);) {
    // The blank belongs to the compared prefix, so "sum100" would not match a line for "sum1005".
    // For "sum1005" the name starts at offset 8, and blanks inside the name are kept.
    if (line.rfind(user + " ", 0) == 0) return line.substr(user.size() + 1);
  }
  return {};
}

// The service description is loaded once and shared by the suite, while each test gets two new
// players with hosts of their own. SetUp leaves them logged in and befriended, so a test can start
// directly with a change on A and a wait on B.
class OwnPresenceHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(DevService::Load(&service_, &error)) << error;
    // The seed does not allow self-signed certificates, so the service's own authority has to be
    // known to the TLS library. The variable is set before a development host is started, because
    // a child process takes its environment over at its start.
    setenv("SSL_CERT_FILE", service_.ca_file.c_str(), 1);
  }

  // Both players online, friends, and nothing else between them.
  void SetUp() override {
    ASSERT_TRUE(service_.Run("start"));
    a_ = std::make_unique<Player>(service_, kPlayerA, DisplayName(service_, kPlayerA));
    b_ = std::make_unique<Player>(service_, kPlayerB, DisplayName(service_, kPlayerB));
    ASSERT_FALSE(a_->name().empty());
    ASSERT_FALSE(b_->name().empty());
    // The order matters: requests need the started host, and the friend lists can be cleared only
    // after the chat session has loaded. The clearing removes friendships that an earlier,
    // interrupted test may have left on the service.
    for (Player* p : {a_.get(), b_.get()}) {
      ASSERT_NO_FATAL_FAILURE(p->Start());
      p->LogIn();
      ASSERT_TRUE(p->Loaded()) << p->log();
      p->ForgetEveryone();
    }
    // Integer division accepts the whole 2xx range: 201 / 100 and 204 / 100 are both 2, while a
    // missing answer gives 0. Each player asks for the other by name, and the two crossing
    // requests make the friendship without a separate acceptance.
    ASSERT_EQ(
        a_->Post("/arx-chat/v1/friend-requests", R"({"name":")" + b_->name() + R"("})").status /
            100,
        2);
    ASSERT_EQ(
        b_->Post("/arx-chat/v1/friend-requests", R"({"name":")" + a_->name() + R"("})").status /
            100,
        2);
    FriendView seen;
    // Waiting for A's game status at B, not merely for the entry, makes sure that presence flows
    // between the two before a test starts changing it.
    ASSERT_TRUE(b_->Sees(kPlayerA, "", {{"gameStatus", "outOfGame"}}, &seen)) << seen.Describe();
  }

  void TearDown() override {
    // The logs are printed first because they vanish with the players below.
    if (HasFailure()) {
      std::cerr << "--- player A\n" << a_->log() << "--- player B\n" << b_->log();
    }
    // Friendships outlive the service's restarts: other tests expect none.
    if (a_->running()) a_->ForgetEveryone();
    if (b_->running()) b_->ForgetEveryone();
    a_.reset();
    b_.reset();
  }

  // Sets A's game-flow phase, in a NORMAL game on map 11 against a made-up
  // rival, with A's champion and skin chosen so far.
  void Phase(const std::string& phase, int champion = 0, int skin = 0) {
    // The whole session is replaced each time. A's champion is tied to A through the internal name
    // "player-a", while the rival's selection comes first with champion 1. Taking the wrong
    // selection would therefore show champion 1 to the friend instead of the one passed here.
    a_->Core("/arx-gameflow/v1/session",
             R"({"phase":")" + phase + R"(","map":{"id":11},"gameData":{"queue":{"id":400,)" +
                 R"("type":"NORMAL"}, "teamOne":[{"summonerId":2001,"summonerInternalName":)" +
                 R"("rival","summonerName":"Rival"}],"teamTwo":[{"summonerId":1005,)" +
                 R"("summonerInternalName":"player-a","summonerName":"A"}],)" +
                 R"("playerChampionSelections":[{"summonerInternalName":"rival",)" +
                 R"("championId":1,"selectedSkinIndex":0}, {"summonerInternalName":)" +
                 R"("player-a","championId":)" + std::to_string(champion) +
                 R"(,"selectedSkinIndex":)" + std::to_string(skin) + R"(}]}})");
  }

  // The file is read anew on each call, so a polling caller sees lines added since. Offsets from
  // an earlier call can be reused as long as the log only grows.
  std::string Activity() { return arx::testing::ReadFile(service_.dir + "/activity.log"); }

  static DevService service_;
  std::unique_ptr<Player> a_;
  std::unique_ptr<Player> b_;
};

DevService OwnPresenceHttpTest::service_;

TEST_F(OwnPresenceHttpTest, FriendSeesThePlayersDataSoonAfterLogin) {
  // A logs in anew while B watches.
  a_->Stop();
  FriendView seen;
  // B must see A leave first. Otherwise the entry from the session SetUp opened could satisfy the
  // wait below, and the new login would not be tested at all.
  ASSERT_TRUE(b_->Sees(kPlayerA, "offline", {}, &seen)) << seen.Describe();
  ASSERT_NO_FATAL_FAILURE(a_->Start());
  a_->LogIn();
  // The values are derived from the seeded data. Wins are 120 + 15 + 4 = 139 and leaves 3 + 1 + 0
  // = 4, both without the ranked solo line. The ranked keys come from the Tidecallers entry: 40
  // games less 22 wins gives 18 losses, and division 3 is written as III.
  const Keys expected = {{"level", "137"},
                         {"profileIcon", "4021"},
                         {"gameStatus", "outOfGame"},
                         {"wins", "139"},
                         {"leaves", "4"},
                         {"rankedWins", "22"},
                         {"rankedLosses", "18"},
                         {"rankedLeagueName", "Tidecallers"},
                         {"rankedLeagueDivision", "III"},
                         {"rankedLeagueTier", "GOLD"},
                         {"rankedLeagueQueue", "RANKED_FLEX_TT"},
                         {"tier", "UNRANKED"}};
  ASSERT_TRUE(b_->Sees(kPlayerA, "chat", expected, &seen)) << seen.Describe();
  EXPECT_EQ(seen.icon, 4021);
  // It went out with the player's data, before the check that gives up
  // waiting for it ran.
  EXPECT_EQ(a_->log().find("processing job to verify presence data"), std::string::npos)
      << a_->log();
  // The job has to be seen running before the next check means something: the absence of its
  // complaint proves nothing while it has not run.
  ASSERT_TRUE(Eventually([&] {
    return a_->log().find("processing job to verify presence data") != std::string::npos;
  }));
  EXPECT_EQ(a_->log().find("in time for sending out presence!"), std::string::npos) << a_->log();
  // The own record as A's client reads it.
  Answer me = a_->Get("/arx-chat/v1/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_NE(me.body.find(R"("name":")" + a_->name() + R"(")"), std::string::npos) << me.body;
}

TEST_F(OwnPresenceHttpTest, GameFlowWalksTheFriendsViewThroughAGame) {
  FriendView seen;
  // The chosen availability serves as a marker through the whole walk. It shows in the lobby,
  // gives way to "dnd" from matchmaking until the game ends, and must then come back without being
  // set again.
  ASSERT_EQ(a_->Put("/arx-chat/v1/me", R"({"availability":"away"})").status, 200);
  ASSERT_TRUE(b_->Sees(kPlayerA, "away", {{"gameStatus", "outOfGame"}}, &seen)) << seen.Describe();

  // The lobby is stored before the phase changes, so its data is there when the phase is handled.
  // A is the owner in queue 400, which the seed lists as NORMAL, hence "hostingNormalGame".
  a_->Core("/arx-lobby/v1/lobby",
           R"({"queueId":400,"members":[{"id":1005,"isOwner":true},{"id":2001,"isOwner":false}]})");
  Phase("Lobby");
  ASSERT_TRUE(b_->Sees(
      kPlayerA, "away",
      {{"gameStatus", "hostingNormalGame"}, {"gameQueueType", "NORMAL"}, {"isObservable", "ALL"}},
      &seen))
      << seen.Describe();

  Phase("Matchmaking");
  ASSERT_TRUE(b_->Sees(kPlayerA, "dnd", {{"gameStatus", "inQueue"}}, &seen)) << seen.Describe();
  // Indexing yields an empty string when the key is absent, so the check below also catches a
  // missing time stamp.
  const std::string queued_at = seen.arx["timeStamp"];
  EXPECT_FALSE(queued_at.empty());

  Phase("ChampSelect");
  ASSERT_TRUE(b_->Sees(
      kPlayerA, "dnd",
      {{"gameStatus", "championSelect"}, {"gameQueueType", "NORMAL"}, {"mapId", "11"}}, &seen))
      << seen.Describe();

  Phase("GameStart");
  ASSERT_TRUE(b_->Sees(kPlayerA, "dnd", {{"gameStatus", "inGame"}}, &seen)) << seen.Describe();
  const std::string started_at = seen.arx["timeStamp"];
  EXPECT_NE(started_at, queued_at);
  // The champion arrives only now, and the time stamp must stay that of GameStart: a later change
  // within the same game must not restart the friend's clock.
  Phase("InProgress", 2, 4);
  ASSERT_TRUE(b_->Sees(kPlayerA, "dnd",
                       {{"gameStatus", "inGame"},
                        {"championId", "2"},
                        {"skinname", "Tidewarden"},
                        {"skinVariant", "4"},
                        {"timeStamp", started_at}},
                       &seen))
      << seen.Describe();

  // The session still names champion 2 and skin 4, so the empty keys expected here must result
  // from the phase and not from missing data. The time stamp is the one key of the game that
  // stays.
  Phase("EndOfGame", 2, 4);
  ASSERT_TRUE(b_->Sees(kPlayerA, "away",
                       {{"gameStatus", "outOfGame"},
                        {"championId", ""},
                        {"skinname", ""},
                        {"gameQueueType", ""},
                        {"timeStamp", started_at}},
                       &seen))
      << seen.Describe();
  a_->Core("/arx-gameflow/v1/session", "");
  a_->Core("/arx-lobby/v1/lobby", "");
  ASSERT_TRUE(b_->Sees(kPlayerA, "away", {{"gameStatus", "outOfGame"}}, &seen)) << seen.Describe();
  EXPECT_NE(a_->Get("/arx-chat/v1/me").body.find(R"("availability":"away")"), std::string::npos);
}

TEST_F(OwnPresenceHttpTest, StatusMessageIsSavedCarriedAndFiltered) {
  Answer put = a_->Put("/arx-chat/v1/me", R"({"statusMessage":"queueing <ranked> & \"duo\""})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(a_->Get("/arx-chat/v1/settings/chat-status-message").body,
            R"("queueing <ranked> & \"duo\"")");
  FriendView seen;
  ASSERT_TRUE(b_->Sees(kPlayerA, "", {{"statusMsg", "queueing <ranked> & \"duo\""}}, &seen))
      << seen.Describe();
  EXPECT_EQ(seen.status_message, "queueing <ranked> & \"duo\"");

  // The sanitizer refuses the text; the other change of the request still
  // goes out.
  Answer refused =
      a_->Put("/arx-chat/v1/me", R"({"statusMessage":"darn this lag","availability":"away"})");
  EXPECT_EQ(refused.status, 451);
  EXPECT_NE(refused.body.find("contains offensive words"), std::string::npos) << refused.body;
  ASSERT_TRUE(b_->Sees(kPlayerA, "away", {{"statusMsg", "queueing <ranked> & \"duo\""}}, &seen))
      << seen.Describe();
  EXPECT_EQ(a_->Get("/arx-chat/v1/settings/chat-status-message").body,
            R"("queueing <ranked> & \"duo\"")");

  // A control character never reaches the stream: the friend gets a blank; an emoji stays.
  ASSERT_EQ(a_->Put("/arx-chat/v1/me", R"({"statusMessage":"gg\u0007wp \ud83c\udfae"})").status,
            200);
  ASSERT_TRUE(b_->Sees(kPlayerA, "", {{"statusMsg", "gg wp \xf0\x9f\x8e\xae"}}, &seen))
      << seen.Describe();
  EXPECT_EQ(a_->Get("/arx-chat/v1/settings/chat-status-message").body,
            "\"gg wp \xf0\x9f\x8e\xae\"");
}

TEST_F(OwnPresenceHttpTest, ServiceRecordsWhenThePlayerGoesAwayAndComesBack) {
  // The log may already hold such lines from the login or from earlier tests, so the search starts
  // at its present end.
  const size_t before = Activity().size();
  ASSERT_EQ(a_->Put("/arx-chat/v1/me", R"({"availability":"away"})").status, 200);
  ASSERT_TRUE(Eventually([&] {
    return Activity().find("sum1005 inactive\n", before) != std::string::npos;
  })) << Activity().substr(before);
  // Searching from this line on proves the order: an "active" entry written before A went away
  // does not count. The two texts cannot be confused, because "sum1005 active" requires the word
  // right after the blank and so does not match inside "sum1005 inactive".
  const size_t away = Activity().find("sum1005 inactive\n", before);
  ASSERT_EQ(a_->Put("/arx-chat/v1/me", R"({"availability":"chat"})").status, 200);
  ASSERT_TRUE(Eventually([&] {
    return Activity().find("sum1005 active\n", away) != std::string::npos;
  })) << Activity().substr(before);
}

}  // namespace
