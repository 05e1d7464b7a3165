// The chat plugin as the host sees it: the built library, loaded and driven
// through its exports by the test host.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loaded_chat_plugin.h"

namespace arx::chat {
namespace {

using testing::LoadedChatPlugin;

// Each test loads the plugin into a test host and plays the client around it. The host's store
// answers the plugin's reads, so it has to be filled before Start; later changes arrive through
// DeliverEvent or DeliverResourceEvent. Call then invokes an endpoint by its function name, and
// the host's recorded requests, subscriptions, yields and log lines show what the plugin did. Jobs
// the plugin queues wait in the host until a test calls RunTimers.
constexpr char kKickEvent[] =
    "OnLcdsEvent_com_orvolabs_platform_messaging_ClientLoginKickNotification";
// The typeName is the tail of the event name above with dots in place of underscores; the two have
// to be changed together.
constexpr char kKickPayload[] =
    R"({"clientId":"c","subtopic":"s",)"
    R"("typeName":"com.orvolabs.platform.messaging.ClientLoginKickNotification","body":{}})";

// The argument is pasted in front of another member, so it must be empty or a whole member with
// its trailing comma, such as "chat_port":5223, with the comma included. Only EUW varies; BAD
// always has port 0, which the region change test relies on.
std::string RegionData(const std::string& chat_port_member) {
  return R"({"EUW":{"servers":{"chat":{"chat_host":"127.0.0.1",)" + chat_port_member +
         R"("allow_self_signed_cert":true}}},)"
         R"("BAD":{"servers":{"chat":{"chat_port":0}}},)"
         R"("LAN":{"servers":{"chat":{"chat_host":"10.0.0.1","chat_port":5222}}}})";
}

class ChatPluginTest : public ::testing::Test {
 protected:
  // The table tests call this again for each row to get a fresh plugin with an empty log. The new
  // object is constructed before the assignment destroys the old one. Nothing is started here,
  // which leaves a test free to change the store first.
  void SetUp() override {
    plugin_ = std::make_unique<LoadedChatPlugin>();
    plugin_->store["/data-store/v1/install-settings/globals"] = R"({"region":"EUW"})";
    plugin_->store["/data-store/v1/system-settings/region_data"] =
        RegionData(R"("chat_port":5223,)");
  }

  // Kept apart from SetUp because the plugin reads its resources while it starts: what a test puts
  // into the store afterwards is missed by those initial reads.
  void Start() {
    ASSERT_TRUE(plugin_->Create()) << plugin_->load_error();
    ASSERT_TRUE(plugin_->Initialize());
  }

  LoadedChatPlugin::Answer GetConfig() {
    return plugin_->Call("GetArxChatV1Config", kNativeMethodGet, "/arx-chat/v1/config");
  }
  LoadedChatPlugin::Answer GetSession() {
    return plugin_->Call("GetArxChatV1Session", kNativeMethodGet, "/arx-chat/v1/session");
  }

  std::unique_ptr<LoadedChatPlugin> plugin_;
};

TEST_F(ChatPluginTest, ConfigBeforeAnyPlatformConfigurationHasBothDefaults) {
  Start();
  auto answer = GetConfig();
  EXPECT_EQ(answer.error, "");
  // An unset domain name is left out of ChatDomain altogether, while VeySocial is always written
  // with its four members, here at their defaults.
  EXPECT_EQ(answer.json,
            R"({"ChatDomain":{},"VeySocial":{"AggressiveScanning":false,"ForceChatFilter":false,)"
            R"("QueueJobGraceSeconds":5,"SilenceChatWhileInGame":false}})");
}

TEST_F(ChatPluginTest, ConfigFollowsThePlatformConfiguration) {
  // Three of the four values differ from the defaults, so the answer shows that the store was
  // read; the grace of 0 is the one that must not come through.
  plugin_->store["/arx-platform-config/v1/namespaces/VeySocial"] =
      R"({"ForceChatFilter":true,"QueueJobGraceSeconds":0,"SilenceChatWhileInGame":false,)"
      R"("AggressiveScanning":true})";
  plugin_->store["/arx-platform-config/v1/namespaces/ChatDomain"] = R"({"ClubDomainName":"c1"})";
  Start();
  // The initial reads: a grace of 0 is kept as 5.
  EXPECT_EQ(GetConfig().json,
            R"({"ChatDomain":{"ClubDomainName":"c1"},"VeySocial":{"AggressiveScanning":true,)"
            R"("ForceChatFilter":true,"QueueJobGraceSeconds":5,"SilenceChatWhileInGame":false}})");

  // Flips the three switches and sends a grace that is accepted: 30 replaces the 5 that the
  // earlier 0 had left in place.
  plugin_->DeliverResourceEvent(
      "/arx-platform-config/v1/namespaces/VeySocial", "Update",
      R"({"ForceChatFilter":false,"QueueJobGraceSeconds":30,"SilenceChatWhileInGame":true,)"
      R"("AggressiveScanning":false})");
  // Does not mention ClubDomainName. The answer below still has "c1" beside the two new names, so
  // an update adds to the namespace and does not replace it.
  plugin_->DeliverResourceEvent("/arx-platform-config/v1/namespaces/ChatDomain", "Update",
                                R"({"P2PDomainName":"p","RankedTeamDomainName":"r"})");
  // Deletes and values that do not convert change nothing.
  plugin_->DeliverResourceEvent("/arx-platform-config/v1/namespaces/ChatDomain", "Delete", "");
  // A text where a number belongs rejects the update as a whole: the grace stays 30 and the
  // switches keep the values of the update before.
  plugin_->DeliverResourceEvent("/arx-platform-config/v1/namespaces/VeySocial", "Update",
                                R"({"QueueJobGraceSeconds":"soon"})");
  EXPECT_EQ(GetConfig().json,
            R"({"ChatDomain":{"ClubDomainName":"c1","P2PDomainName":"p",)"
            R"("RankedTeamDomainName":"r"},"VeySocial":{"AggressiveScanning":false,)"
            R"("ForceChatFilter":false,"QueueJobGraceSeconds":30,"SilenceChatWhileInGame":true}})");
}

TEST_F(ChatPluginTest, SessionIsInitializingRightAfterStart) {
  Start();
  auto answer = GetSession();
  EXPECT_EQ(answer.error, "");
  EXPECT_EQ(answer.json, R"({"sessionExpire":0,"sessionState":"initializing"})");
}

TEST_F(ChatPluginTest, ChatPortOutOfRangeRaisesItsAssertion) {
  struct Case {
    std::string port_member;
    const char* assertion;  // null: none expected
  };
  // The rows sit on both sides of each limit: 0 and 65536 are refused, 1 and 65535 pass. The last
  // row leaves the port out, which must not be treated like a port of 0.
  const Case cases[] = {
      {R"("chat_port":0,)", "chat_port must be larger than 0, but was 0"},
      {R"("chat_port":65536,)", "chat_port cannot be larger than 65535, but was 65536"},
      {R"("chat_port":1,)", nullptr},
      {R"("chat_port":65535,)", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port_member);
    // Gives the row its own plugin and log; otherwise the counts below would include the
    // assertions of earlier rows.
    SetUp();
    plugin_->store["/data-store/v1/system-settings/region_data"] = RegionData(c.port_member);
    Start();
    // The general line and the specific one are both counted, so a row passes only with exactly
    // one assertion for a refused port and with none for the others.
    EXPECT_EQ(plugin_->CountLog(2, "Assertion failed!"), c.assertion ? 1u : 0u);
    if (c.assertion) {
      EXPECT_EQ(plugin_->CountLog(2, c.assertion), 1u);
    }
    // A refused port is reported but does not stop the start: the plugin still answers, with the
    // same session state as for a good port.
    EXPECT_EQ(GetSession().json, R"({"sessionExpire":0,"sessionState":"initializing"})");
  }
}

TEST_F(ChatPluginTest, RegionProblemsAreLoggedAndStartContinues) {
  struct Case {
    const char* globals;  // null: the read fails
    const char* region_data;
    int level;
    const char* line;
  };
  // Each row breaks one step of the lookup: a region that has no entry, globals without a region,
  // globals that cannot be read, region data that cannot be read, and an entry that is not an
  // object. The unknown region is logged at level 1, the others at level 2.
  const Case cases[] = {
      {R"({"region":"XX"})", R"({"EUW":{}})", 1, "Unsupported region 'XX'."},
      {R"({})", R"({"EUW":{}})", 2, "Failed to get 'region' from user settings."},
      {nullptr, R"({"EUW":{}})", 2, "Expression: ALE-10000030"},
      {R"({"region":"EUW"})", nullptr, 2, "Expression: ALE-10000040"},
      {R"({"region":"EUW"})", R"({"EUW":"not an object"})", 2, "Expression: ALE-CA900A20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SetUp();
    // SetUp has already stored valid globals and region data. Without this a null in the row would
    // leave those in place and the read would succeed.
    plugin_->store.clear();
    if (c.globals) plugin_->store["/data-store/v1/install-settings/globals"] = c.globals;
    if (c.region_data) plugin_->store["/data-store/v1/system-settings/region_data"] = c.region_data;
    Start();
    EXPECT_EQ(plugin_->CountLog(c.level, c.line), 1u);
    EXPECT_EQ(GetSession().json, R"({"sessionExpire":0,"sessionState":"initializing"})");
  }
}

TEST_F(ChatPluginTest, RegionChangeReloadsTheChatServer) {
  Start();
  // The start used EUW with port 5223, so the assertion counted after the next event can only come
  // from the reload.
  EXPECT_EQ(plugin_->CountLog(2, "Assertion failed!"), 0u);
  // BAD has an entry with port 0. Its assertion shows that the new region's server was looked up
  // and checked as at the start.
  plugin_->DeliverEvent("OnRegionLocaleChanged", R"({"region":"BAD","locale":"en_GB"})");
  EXPECT_EQ(plugin_->CountLog(2, "chat_port must be larger than 0, but was 0"), 1u);
  // MARS has no entry at all, which takes the other path: a level 1 line and no assertion about a
  // port.
  plugin_->DeliverEvent("OnRegionLocaleChanged", R"({"region":"MARS","locale":"en_GB"})");
  EXPECT_EQ(plugin_->CountLog(1, "Unsupported region 'MARS'."), 1u);
}

TEST_F(ChatPluginTest, SubscribesAndReadsInOrder) {
  Start();
  std::vector<std::string> gets;
  // The host records requests in the order they are made, so the comparison fails for a read that
  // is added, dropped or moved.
  for (const auto& request : plugin_->host.requests) gets.push_back(request.path);
  // The globals come before the region data because the region named there selects the entry to
  // use.
  const std::vector<std::string> expected_gets = {
      "/arx-platform-config/v1/namespaces/Chat/GasTokenChatEnabled",
      "/arx-player-preferences/v1/player-preferences-ready",
      "/data-store/v1/install-settings/globals",
      "/data-store/v1/system-settings/region_data",
      "/sanitizer/v1/status",
      "/arx-settings/v1/account/arx-chat",
      "/arx-settings/v1/local/arx-user-experience",
      "/arx-platform-config/v1/namespaces/VeySocial",
      "/arx-platform-config/v1/namespaces/ChatDomain",
      "/arx-game-queues/v1/queues",
      "/arx-gameflow/v1/session",
      "/arx-gameflow/v1/spectate",
      "/arx-lobby/v1/lobby",
      "/arx-spectator/v1/spectate",
      "/arx-game-data/assets/v1/champion-summary.json",
  };
  EXPECT_EQ(gets, expected_gets);

  std::vector<std::string> names;
  for (const auto& s : plugin_->host.subscriptions) {
    // rfind with position 0 matches only at the start of the name, so this leaves out the
    // subscriptions that begin with OnServiceProxy and keeps the rest in order.
    if (s.name.rfind("OnServiceProxy", 0) != 0) names.push_back(s.name);
  }
  // A resource's event name is its path without the leading slash and with the other slashes
  // turned into underscores: /arx-login/v1/session gives OnJsonApiEvent_arx-login_v1_session. Some
  // subscriptions are wider than the read beside them: the settings are read at account/arx-chat
  // but followed at account. The region's resources have no such subscription;
  // OnRegionLocaleChanged stands in for it.
  const std::vector<std::string> expected_names = {
      "OnJsonApiEvent_arx-platform-config_v1_namespaces_Chat_GasTokenChatEnabled",
      "OnJsonApiEvent_osa-auth_v1_authorization",
      "OnJsonApiEvent_arx-login_v1_login-platform-credentials",
      "OnJsonApiEvent_arx-login_v1_session",
      "OnJsonApiEvent_arx-player-preferences_v1_player-preferences-ready",
      "OnRegionLocaleChanged",
      "OnJsonApiEvent_sanitizer_v1_status",
      "OnJsonApiEvent_arx-settings_v1_account",
      "OnJsonApiEvent_arx-login_v1_login-data-packet",
      "OnJsonApiEvent_arx-settings_v1_local",
      "OnJsonApiEvent_arx-platform-config_v1_namespaces_VeySocial",
      "OnJsonApiEvent_arx-platform-config_v1_namespaces_ChatDomain",
      "OnJsonApiEvent_arx-game-queues_v1_queues",
      "OnJsonApiEvent_arx-gameflow_v1_session",
      "OnJsonApiEvent_arx-gameflow_v1_spectate",
      "OnJsonApiEvent_arx-lobby_v1_lobby",
      "OnJsonApiEvent_arx-spectator_v1_spectate",
      kKickEvent,
  };
  EXPECT_EQ(names, expected_names);
}

TEST_F(ChatPluginTest, FinalizeWithNothingOutstandingDoesNotYield) {
  Start();
  // Taken before Shutdown and without the filter of the order test, so that every subscription,
  // those of OnServiceProxy included, must be matched by an unsubscription.
  size_t subscriptions = plugin_->host.subscriptions.size();
  plugin_->Shutdown();
  // The host counts a yield when the plugin hands control back to wait. With no work outstanding,
  // finalizing has nothing to wait for.
  EXPECT_EQ(plugin_->host.yields, 0);
  EXPECT_EQ(plugin_->CountLog(1, "finalizing chat plugin"), 1u);
  EXPECT_EQ(plugin_->CountLog(1, "chat plugin finalize complete."), 1u);
  EXPECT_EQ(plugin_->host.unsubscriptions.size(), subscriptions);
}

TEST_F(ChatPluginTest, KickThenShutdownStillRunsTheShutdownSteps) {
  Start();
  plugin_->DeliverEvent(kKickEvent, kKickPayload);
  // Runs the jobs the host is holding, so that the state read next is the one after the kick has
  // been handled.
  plugin_->host.RunTimers();
  // The kicked state has no name of its own: the session is over for good.
  EXPECT_EQ(GetSession().json, R"({"sessionExpire":0,"sessionState":"shuttingdown"})");
  size_t subscriptions = plugin_->host.subscriptions.size();
  // With no subscriptions the comparison after Shutdown would hold as 0 == 0 and prove nothing.
  ASSERT_GT(subscriptions, 0u);
  plugin_->Shutdown();
  // The kick has already ended the session, yet Shutdown must still release each subscription and
  // reach its last log line.
  EXPECT_EQ(plugin_->host.unsubscriptions.size(), subscriptions);
  EXPECT_EQ(plugin_->CountLog(1, "chat plugin finalize complete."), 1u);
}

TEST_F(ChatPluginTest, EndpointsOfTheChatSessionAnswerNotConnected) {
  Start();
  struct Case {
    const char* function;
    uint32_t method;
    const char* path;
    const char* body;
  };
  // The rows with a body send well-formed JSON and the ids are arbitrary, so what decides the
  // answer is the absent session, not the arguments. The table takes samples from each group of
  // endpoints, with reads as well as changes.
  const Case cases[] = {
      {"GetArxChatV1Friends", kNativeMethodGet, "/arx-chat/v1/friends", ""},
      {"GetArxChatV1FriendsById", kNativeMethodGet, "/arx-chat/v1/friends/7", ""},
      {"PostArxChatV1FriendGroups", kNativeMethodPost, "/arx-chat/v1/friend-groups",
       R"({"id":1,"name":"g","isMetaGroup":false,"priority":0,"collapsed":false})"},
      {"GetArxChatV1Conversations", kNativeMethodGet, "/arx-chat/v1/conversations", ""},
      {"PutArxChatV1ConversationsByIdClosed", kNativeMethodPut,
       "/arx-chat/v1/conversations/x/closed", ""},
      {"GetArxChatV1BlockedPlayers", kNativeMethodGet, "/arx-chat/v1/blocked-players", ""},
      {"DeleteArxChatV1Session", kNativeMethodDelete, "/arx-chat/v1/session", ""},
      {"GetArxChatV1Me", kNativeMethodGet, "/arx-chat/v1/me", ""},
      {"PutArxChatV1Me", kNativeMethodPut, "/arx-chat/v1/me", R"({"availability":"away"})"},
  };
  for (const Case& c : cases) {
    auto answer = plugin_->Call(c.function, c.method, c.path, c.body);
    EXPECT_EQ(answer.status, 409u) << c.function;
    EXPECT_EQ(answer.error, "Player not connected") << c.function;
  }
  // Errors and settings need no session.
  EXPECT_EQ(plugin_->Call("GetArxChatV1Errors", kNativeMethodGet, "/arx-chat/v1/errors").error, "");
  // Settings answer without a session like the errors above, so a check for the session must not
  // be put in front of all endpoints alike.
  EXPECT_EQ(plugin_->Call("GetArxChatV1Settings", kNativeMethodGet, "/arx-chat/v1/settings").error,
            "");
}

TEST_F(ChatPluginTest, ConversationsWithoutASessionAnswerAsTheirOwnerSays) {
  Start();
  auto notify = plugin_->Call("GetArxChatV1ConversationsNotify", kNativeMethodGet,
                              "/arx-chat/v1/conversations/notify");
  EXPECT_EQ(notify.error, "");
  // The answer is the JSON text of an empty string, two quote characters, and not an empty body.
  EXPECT_EQ(notify.json, R"("")");
  // Without a session a conversation is removed locally, known or not.
  auto removed = plugin_->Call("DeleteArxChatV1ConversationsById", kNativeMethodDelete,
                               "/arx-chat/v1/conversations/abc");
  EXPECT_EQ(removed.error, "");
  // The active conversation does need a session, unlike its two neighbours under the same path.
  auto active = plugin_->Call("GetArxChatV1ConversationsActive", kNativeMethodGet,
                              "/arx-chat/v1/conversations/active");
  EXPECT_EQ(active.status, 409u);
  EXPECT_EQ(active.error, "Player not connected");
}

TEST_F(ChatPluginTest, SessionEndpointsStoreCredentialsWhileNotConnected) {
  Start();
  // A null gasToken is accepted. Posting credentials does not move the session on by itself: the
  // answer still says initializing.
  auto plain =
      plugin_->Call("PostArxChatV1SessionPlain", kNativeMethodPost, "/arx-chat/v1/session/plain",
                    R"({"username":"u","password":"p","gasToken":null})");
  EXPECT_EQ(plain.error, "");
  EXPECT_EQ(plain.json, R"({"sessionExpire":0,"sessionState":"initializing"})");
  EXPECT_EQ(plugin_->CountLog(1, "DEPRECATED! plain session created"), 1u);
  // The second kind of credentials is posted to the same plugin, so it also covers a post that
  // follows an earlier one. Each kind logs its own deprecation line once.
  auto osa = plugin_->Call("PostArxChatV1SessionOsa", kNativeMethodPost, "/arx-chat/v1/session/osa",
                           R"({"token":"t","scopes":["a"],"expiry":5})");
  EXPECT_EQ(osa.error, "");
  EXPECT_EQ(plugin_->CountLog(1, "DEPRECATED! osa session created"), 1u);
}

TEST_F(ChatPluginTest, DescriptionListsTheEndpointsAndTypesInOrder) {
  // Create is enough, since the description is available once the library is loaded; the plugin is
  // not initialized here.
  ASSERT_TRUE(plugin_->Create()) << plugin_->load_error();
  struct Row {
    uint8_t method;
    const char* path;
    const char* function;
    std::vector<std::string> arguments;  // name:location
    const char* returns;                 // registered type name, or "" for other kinds
  };
  // Row i is compared with endpoint i, so the table has to keep the order of registration. In the
  // method column 2 goes with the Get functions, 6 with Post, 7 with Put and 1 with Delete. An
  // argument at location 2 is one that the path names in braces, such as {id} or {key}. The whole
  // collection and the single item can share a type name, as both friends endpoints do, so this
  // column does not tell them apart.
  const Row rows[] = {
      {2,
       "/arx-chat/v1/friend-requests",
       "GetArxChatV1FriendRequests",
       {},
       "FriendRequestResource"},
      {6, "/arx-chat/v1/friend-requests", "PostArxChatV1FriendRequests", {"request:5"}, ""},
      {7,
       "/arx-chat/v1/friend-requests/{id}",
       "PutArxChatV1FriendRequestsById",
       {"id:2", "request:5"},
       ""},
      {1, "/arx-chat/v1/friend-requests/{id}", "DeleteArxChatV1FriendRequestsById", {"id:2"}, ""},
      {2, "/arx-chat/v1/friends", "GetArxChatV1Friends", {}, "FriendResource"},
      {2, "/arx-chat/v1/friends/{id}", "GetArxChatV1FriendsById", {"id:2"}, "FriendResource"},
      {7, "/arx-chat/v1/friends/{id}", "PutArxChatV1FriendsById", {"id:2", "contact:5"}, ""},
      {1, "/arx-chat/v1/friends/{id}", "DeleteArxChatV1FriendsById", {"id:2"}, ""},
      {2, "/arx-chat/v1/friend-groups", "GetArxChatV1FriendGroups", {}, "GroupResource"},
      {2,
       "/arx-chat/v1/friend-groups/{id}",
       "GetArxChatV1FriendGroupsById",
       {"id:2"},
       "GroupResource"},
      {2,
       "/arx-chat/v1/friend-groups/{id}/friends",
       "GetArxChatV1FriendGroupsByIdFriends",
       {"id:2"},
       "FriendResource"},
      {6, "/arx-chat/v1/friend-groups", "PostArxChatV1FriendGroups", {"group:5"}, ""},
      {7,
       "/arx-chat/v1/friend-groups/{id}",
       "PutArxChatV1FriendGroupsById",
       {"id:2", "group:5"},
       ""},
      {1, "/arx-chat/v1/friend-groups/{id}", "DeleteArxChatV1FriendGroupsById", {"id:2"}, ""},
      {2, "/arx-chat/v1/conversations", "GetArxChatV1Conversations", {}, "ConversationResource"},
      {6,
       "/arx-chat/v1/conversations",
       "PostArxChatV1Conversations",
       {"conversation:5"},
       "ConversationResource"},
      {2,
       "/arx-chat/v1/conversations/{id}",
       "GetArxChatV1ConversationsById",
       {"id:2"},
       "ConversationResource"},
      {7,
       "/arx-chat/v1/conversations/{id}",
       "PutArxChatV1ConversationsById",
       {"id:2", "updatedConversation:5"},
       "ConversationResource"},
      {1, "/arx-chat/v1/conversations/{id}", "DeleteArxChatV1ConversationsById", {"id:2"}, ""},
      {6,
       "/arx-chat/v1/conversations/{id}/closed",
       "PostArxChatV1ConversationsByIdClosed",
       {"id:2"},
       ""},
      {7,
       "/arx-chat/v1/conversations/{id}/closed",
       "PutArxChatV1ConversationsByIdClosed",
       {"id:2"},
       ""},
      {2,
       "/arx-chat/v1/conversations/{id}/messages",
       "GetArxChatV1ConversationsByIdMessages",
       {"id:2"},
       "ConversationMessageResource"},
      {6,
       "/arx-chat/v1/conversations/{id}/messages",
       "PostArxChatV1ConversationsByIdMessages",
       {"id:2", "body:5"},
       "ConversationMessageResource"},
      {1,
       "/arx-chat/v1/conversations/{id}/messages",
       "DeleteArxChatV1ConversationsByIdMessages",
       {"id:2"},
       ""},
      {2,
       "/arx-chat/v1/conversations/{id}/participants",
       "GetArxChatV1ConversationsByIdParticipants",
       {"id:2"},
       "UserResource"},
      {6,
       "/arx-chat/v1/conversations/{id}/participants",
       "PostArxChatV1ConversationsByIdParticipants",
       {"id:2", "invitee:5"},
       ""},
      {2,
       "/arx-chat/v1/conversations/active",
       "GetArxChatV1ConversationsActive",
       {},
       "ActiveConversationResource"},
      {7,
       "/arx-chat/v1/conversations/active",
       "PutArxChatV1ConversationsActive",
       {"activeConversation:5"},
       ""},
      {1, "/arx-chat/v1/conversations/active", "DeleteArxChatV1ConversationsActive", {}, ""},
      {2, "/arx-chat/v1/conversations/notify", "GetArxChatV1ConversationsNotify", {}, ""},
      {2,
       "/arx-chat/v1/blocked-players",
       "GetArxChatV1BlockedPlayers",
       {},
       "BlockedPlayerResource"},
      {2,
       "/arx-chat/v1/blocked-players/{id}",
       "GetArxChatV1BlockedPlayersById",
       {"id:2"},
       "BlockedPlayerResource"},
      {6, "/arx-chat/v1/blocked-players", "PostArxChatV1BlockedPlayers", {"blocked:5"}, ""},
      {1, "/arx-chat/v1/blocked-players/{id}", "DeleteArxChatV1BlockedPlayersById", {"id:2"}, ""},
      {6, "/arx-chat/v1/session/plain", "PostArxChatV1SessionPlain", {"auth:5"}, "SessionResource"},
      {6, "/arx-chat/v1/session/osa", "PostArxChatV1SessionOsa", {"auth:5"}, "SessionResource"},
      {2, "/arx-chat/v1/session", "GetArxChatV1Session", {}, "SessionResource"},
      {1, "/arx-chat/v1/session", "DeleteArxChatV1Session", {}, ""},
      {2, "/arx-chat/v1/me", "GetArxChatV1Me", {}, "UserResource"},
      {7, "/arx-chat/v1/me", "PutArxChatV1Me", {"me:5"}, "UserResource"},
      {2, "/arx-chat/v1/settings", "GetArxChatV1Settings", {}, ""},
      {7, "/arx-chat/v1/settings", "PutArxChatV1Settings", {"data:5", "doAsync:1"}, ""},
      {2, "/arx-chat/v1/settings/{key}", "GetArxChatV1SettingsByKey", {"key:2"}, ""},
      {7,
       "/arx-chat/v1/settings/{key}",
       "PutArxChatV1SettingsByKey",
       {"key:2", "value:5", "doAsync:1"},
       ""},
      {1,
       "/arx-chat/v1/settings/{key}",
       "DeleteArxChatV1SettingsByKey",
       {"key:2", "doAsync:1"},
       ""},
      {2, "/arx-chat/v1/config", "GetArxChatV1Config", {}, "ChatServiceDynamicClientConfig"},
      {2, "/arx-chat/v1/errors", "GetArxChatV1Errors", {}, "ErrorResource"},
      {1, "/arx-chat/v1/errors/{id}", "DeleteArxChatV1ErrorsById", {"id:2"}, ""},
  };
  const ApiDescription& api = plugin_->api();
  // Both counts are fatal checks because the loop runs to the plugin's count while indexing the
  // table: one endpoint too many would read past its end. A new endpoint needs its row and both
  // numbers raised.
  ASSERT_EQ(api.endpointCount, 48u);
  ASSERT_EQ(std::size(rows), 48u);
  for (uint32_t i = 0; i < api.endpointCount; ++i) {
    const EndpointEntry& e = api.endpoints[i];
    const Row& row = rows[i];
    SCOPED_TRACE(row.function);
    EXPECT_STREQ(e.functionName, row.function);
    EXPECT_STREQ(e.pathTemplate, row.path);
    EXPECT_EQ(e.method, row.method);
    std::vector<std::string> arguments;
    for (uint32_t a = 0; a < e.argumentCount; ++a) {
      // The locations form a linked list parallel to the argument array, so the one for argument a
      // is a steps from the head. For PutArxChatV1SettingsByKey that gives key:2 after no step,
      // value:5 after one and doAsync:1 after two. If the list ends early the location is written
      // as 0, which no row contains, and the comparison fails.
      const ArgumentLocation* location = e.argumentLocations;
      for (uint32_t k = 0; location && k < a; ++k) location = location->next;
      arguments.push_back(std::string(e.arguments[a].name) + ":" +
                          std::to_string(location ? location->location : 0));
    }
    EXPECT_EQ(arguments, row.arguments);
    // EXPECT_STREQ tells a null pointer from "", so a return type of another kind must carry an
    // empty name and not a null one.
    EXPECT_STREQ(e.returnType.name, row.returns);
  }

  // The chat types follow the runtime's own, in registration order.
  std::vector<std::string> types;
  for (uint32_t i = 0; i < api.typeCount; ++i) types.push_back(api.types[i].name);
  // How many types the runtime registers ahead of the chat ones is not fixed here; the search
  // finds where the chat types begin.
  auto first = std::find(types.begin(), types.end(), "PluginRegionLocaleChangedEvent");
  // Fatal, because the range built below from first would otherwise start at the end of the list.
  ASSERT_NE(first, types.end());
  const std::vector<std::string> head = {"PluginRegionLocaleChangedEvent",
                                         "AuthType",
                                         "AuthResourcePlain",
                                         "AuthResourceOsaAccessToken",
                                         "SessionState",
                                         "SessionResource",
                                         "DebugResource"};
  EXPECT_EQ(std::vector<std::string>(first, first + head.size()), head);
  // Only the first seven chat types and the very last type are pinned; those in between can change
  // without failing this test.
  EXPECT_EQ(types.back(), "SpectateGameInfoResource");
}

}  // namespace
}  // namespace arx::chat
