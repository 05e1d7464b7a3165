/*
 * Registers the chat types in a registry and checks what the binding layer then does with them.
 * Native structs are turned into BindingProperty values and read back, and are also written
 * straight to the native interface form, which must give the same result. Names, order and numbers
 * are spelled out as literals, so a renamed, moved or renumbered entry among them fails here. Much
 * of the rest is about optional fields, where an unset field, an empty string and an empty
 * structure must stay distinct.
 */
#include "chat/core/chat_api_types_registration.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "binding/native_conversion.h"
#include "binding/native_value.h"
#include "chat/core/chat_api_types.h"

namespace arx::chat {
namespace {

using binding::BindingProperty;
using binding::PropertyKind;
using namespace Orvo::Client::Api;

// gtest builds a new fixture for each test, so every test starts with its own registry. The
// registry_ member is constructed before the constructor body runs, although it is declared last.
class ChatApiTypesTest : public ::testing::Test {
 protected:
  ChatApiTypesTest() { RegisterChatApiTypes(registry_); }

  template <class T>
  BindingProperty ToValue(const T& native) {
    auto result = binding::ToBindingProperty(native, &registry_);
    // This is an EXPECT because gtest's ASSERT macros return without a value, which a function
    // that returns one can't do.
    EXPECT_TRUE(result.ok()) << result.error();
    return result.TakeValue();
  }

  // Returns the names in the order in which members() yields them, so comparing the vectors checks
  // the order as well. The keys are copied into strings, which leaves the result independent of
  // the value's lifetime.
  static std::vector<std::string> MemberNames(const BindingProperty& value) {
    std::vector<std::string> names;
    for (const auto& [key, member] : value.members()) names.emplace_back(key.view());
    return names;
  }

  binding::BindingRegistry registry_;
};

TEST_F(ChatApiTypesTest, TypesAreRegisteredInOrderAfterTheBuiltIns) {
  const std::vector<std::string> expected = {
      "PluginRegionLocaleChangedEvent",
      "AuthType",
      "AuthResourcePlain",
      "AuthResourceOsaAccessToken",
      "SessionState",
      "SessionResource",
      "DebugResource",
      "UserResource",
      "FriendResource",
      "GroupResource",
      "FriendRequestDirection",
      "FriendRequestResource",
      "BlockedPlayerResource",
      "ConversationMessageResource",
      "ConversationResource",
      "ActiveConversationResource",
      "ErrorResource",
      "ChatSummoner",
      "ChatRankedQueue",
      "ChatRankedTier",
      "ChatRankedEntry",
      "ChatRankedData",
      "ChatPlayerStatSummary",
      "ChatPlayerStatSummaries",
      "ChatLoginSummonerLevelAndPoints",
      "ChatLoginSummonerData",
      "ChatLoginDataPacket",
      "ChatPlatformLoginSessionState",
      "ChatPlatformLoginSession",
      "VeySocialConfig",
      "ChatDomainConfig",
      "ChatServiceDynamicClientConfig",
      "SettingsResource",
      "PlayerPreferences",
      "SanitizerStatus",
      "SanitizeRequest",
      "SanitizeResponse",
      "Queue",
      "GameDataChampionSummary",
      "GameflowPhase",
      "ChampSelection",
      "TeamPlayerEntry",
      "GameflowGameData",
      "GameflowGameMap",
      "GameflowSession",
      "LobbyMember",
      "QueueCustomGameSpectatorPolicy",
      "LobbyCustomGameConfiguration",
      "LobbyCustomGameLobby",
      "Lobby",
      "SpectateGameInfoResource",
  };
  std::vector<std::string> names;
  for (const binding::RegisteredType* type : registry_.Types()) names.push_back(type->name);
  // Without this check, a registry with too few types would put the start of the tail before
  // names.begin(), which is undefined behavior.
  ASSERT_GE(names.size(), expected.size());
  // Only the end of the list is compared, so the number of built-in types may change freely. A
  // type registered after SpectateGameInfoResource would shift the tail and fail the test.
  std::vector<std::string> tail(names.end() - expected.size(), names.end());
  EXPECT_EQ(tail, expected);
}

// The order is read from type->fields because converted values don't show it: their members come
// out by name, as in AbsentOptionalFieldsAreLeftOut, while these lists begin with id, name or
// state.
TEST_F(ChatApiTypesTest, FieldsFollowTableOrder) {
  struct Case {
    const char* type;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"FriendResource",
       {"id", "name", "icon", "availability", "statusMessage", "note", "lastSeenOnlineTimestamp",
        "isP2PConversationMuted", "groupId", "displayGroupId", "arx"}},
      {"ConversationResource",
       {"id", "name", "type", "inviterId", "password", "isMuted", "unreadMessageCount",
        "lastMessage"}},
      {"ChatPlatformLoginSession",
       {"state", "accountId", "username", "userAuthToken", "gasToken", "summonerId", "idToken",
        "puuid", "isNewPlayer"}},
      {"ChatDomainConfig",
       {"P2PDomainName", "PublicDomainName", "CustomGameDomainName", "RankedTeamDomainName",
        "TeamBuilderDomainName", "PrivateDomainName", "CustomTeamDomainName",
        "ChampSelectDomainName", "PostGameDomainName", "ClubDomainName"}},
  };
  for (const Case& c : cases) {
    const binding::RegisteredType* type = registry_.FindType(c.type);
    ASSERT_NE(type, nullptr) << c.type;
    std::vector<std::string> fields;
    for (const auto& field : type->fields) fields.push_back(field.name);
    EXPECT_EQ(fields, c.fields) << c.type;
  }
}

// Covers both directions of the lookup: number to name for SessionState, and name to number for
// ChatPlatformLoginSessionState. A number without a registered name gives an empty name.
TEST_F(ChatApiTypesTest, EnumerationValues) {
  const binding::RegisteredType* state = registry_.FindType("SessionState");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(registry_.EnumValueName(*state, 0), "initializing");
  EXPECT_EQ(registry_.EnumValueName(*state, 4), "shuttingdown");
  EXPECT_EQ(registry_.EnumValueName(*state, 5), "");  // kicked stays internal

  const binding::RegisteredType* login = registry_.FindType("ChatPlatformLoginSessionState");
  ASSERT_NE(login, nullptr);
  const std::pair<const char*, int32_t> values[] = {
      {"IN_PROGRESS", 0}, {"SUCCEEDED", 1}, {"LOGGING_OUT", 2}, {"ERROR", 3}};
  for (auto [name, number] : values) {
    // The start value -1 is not in the table, so a lookup that reports success without writing a
    // number is caught even for IN_PROGRESS, whose number is 0.
    int32_t found = -1;
    EXPECT_TRUE(registry_.EnumValueNumber(*login, name, &found)) << name;
    EXPECT_EQ(found, number) << name;
  }
}

TEST_F(ChatApiTypesTest, DebugDefaultsCarryEveryField) {
  // A default-constructed record shows the defaults, and the exact member count makes an added or
  // dropped field fail even if its kind and value would pass the loop below.
  BindingProperty value = ToValue(DebugResource{});
  // The twelve of the debug record, and the keep-alive's answer deadline.
  EXPECT_EQ(value.size(), 13u);
  for (const auto& [key, member] : value.members()) {
    std::string name(key.view());
    // The name decides the expected kind: asyncWaitInterval and keepAliveAnswerMs must be
    // unsigned, and the others bool. A new numeric field whose name fits neither pattern would
    // land in the bool branch and fail there.
    if (name.find("Interval") != std::string::npos || name.ends_with("Ms")) {
      EXPECT_EQ(member.kind(), PropertyKind::kUnsigned) << name;
    } else {
      // The kind is asserted first because the next check reads the member as a bool.
      ASSERT_EQ(member.kind(), PropertyKind::kBool) << name;
      EXPECT_EQ(member.bool_value(), name == "enableChatFiltering") << name;
    }
  }
  EXPECT_EQ(value.Find("keepAliveInterval")->unsigned_value(), 60u);
  EXPECT_EQ(value.Find("keepAliveAnswerMs")->unsigned_value(), 0u);
  EXPECT_EQ(value.Find("asyncWaitInterval")->unsigned_value(), 10u);
  EXPECT_EQ(value.Find("minReconnectInterval")->unsigned_value(), 2u);
  EXPECT_EQ(value.Find("maxReconnectInterval")->unsigned_value(), 60u);
}

TEST_F(ChatApiTypesTest, AbsentOptionalFieldsAreLeftOut) {
  // Both optionals are set, but to default structs. The fields of VeySocialConfig still appear,
  // while those of ChatDomainConfig are themselves optional and unset.
  ChatServiceDynamicClientConfig config{VeySocialConfig{}, ChatDomainConfig{}};
  BindingProperty value = ToValue(config);
  EXPECT_EQ(MemberNames(value), (std::vector<std::string>{"ChatDomain", "VeySocial"}));
  EXPECT_EQ(value.Find("ChatDomain")->kind(), PropertyKind::kStructure);
  // A structure that is present but has no set fields stays as an empty structure. Only an unset
  // optional drops the member itself, as the checks at the end of this test show.
  EXPECT_EQ(value.Find("ChatDomain")->size(), 0u);
  EXPECT_EQ(MemberNames(*value.Find("VeySocial")),
            (std::vector<std::string>{"AggressiveScanning", "ForceChatFilter",
                                      "QueueJobGraceSeconds", "SilenceChatWhileInGame"}));

  EXPECT_EQ(ToValue(ConversationResource{}).Find("lastMessage"), nullptr);
  EXPECT_EQ(MemberNames(ToValue(ChatServiceDynamicClientConfig{})).size(), 0u);
}

// Records with optional fields written straight to the interface form read back
// as the same value as through a value first.
template <class T>
void ExpectSameNativeBothWays(const T& native, const binding::BindingRegistry& registry) {
  // The longer path goes from the native struct to a BindingProperty and from there to a
  // NativeValue.
  binding::BindingResult made = binding::ToBindingProperty(native, &registry);
  ASSERT_TRUE(made.ok()) << made.error();
  NativeValue through_value;
  binding::ToNativeValue(made.value(), &registry, &through_value);
  NativeValue direct;
  // The direct path writes the NativeValue without a BindingProperty in between, so it has to
  // leave out unset fields by itself.
  binding::BindingResult written = binding::MakeNativeValue(native, &registry, &direct);
  ASSERT_TRUE(written.ok()) << written.error();
  // Both forms are read back into properties, because those can be compared by value. This has to
  // happen before the two native values are released below.
  binding::BindingResult a = binding::FromNativeValue(through_value);
  binding::BindingResult b = binding::FromNativeValue(direct);
  EXPECT_EQ(a.value(), b.value());
  binding::ReleaseNativeValue(&through_value);
  binding::ReleaseNativeValue(&direct);
}

TEST_F(ChatApiTypesTest, OptionalFieldsWrittenStraightToTheNativeForm) {
  ChatDomainConfig domains;
  domains.P2PDomainName = "p2p.arx.test";
  // An empty string is a set optional, so this field must be written, unlike the untouched ones
  // beside it.
  domains.ClubDomainName = "";
  ChatServiceDynamicClientConfig config{VeySocialConfig{}, domains};
  ExpectSameNativeBothWays(config, registry_);
  ExpectSameNativeBothWays(ChatServiceDynamicClientConfig{}, registry_);
  // The list mixes an element with set fields and one with none, so elements of the same type
  // differ in their number of members.
  ExpectSameNativeBothWays(std::vector<ChatDomainConfig>{domains, ChatDomainConfig{}}, registry_);
  ExpectSameNativeBothWays(ConversationResource{}, registry_);
  ConversationResource conversation;
  conversation.id = "room@conference.arx.test";
  conversation.lastMessage = ConversationMessageResource{"m_1", "groupchat", 7, "hi", "t", false};
  ExpectSameNativeBothWays(conversation, registry_);
}

TEST_F(ChatApiTypesTest, OptionalFieldsAreSetOnlyWhenPresent) {
  BindingProperty in = BindingProperty::Structure();
  in["ClubDomainName"].SetString("clubs");
  in["Unknown"].SetString("ignored");
  ChatDomainConfig config;
  // This field is absent from the input, so its value must survive the assignment:
  // AssignFromProperty changes the fields it finds and leaves the others as they were.
  config.P2PDomainName = "kept";
  auto result = binding::AssignFromProperty(in, config, &registry_, "<value>");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(config.ClubDomainName, "clubs");
  EXPECT_EQ(config.P2PDomainName, "kept");
  EXPECT_FALSE(config.PublicDomainName.has_value());

  // A number does not pass for a string. The error names the member, and the optional must stay
  // unset rather than end up holding an empty string.
  in["PublicDomainName"].SetSigned(5);
  result = binding::AssignFromProperty(in, config, &registry_, "<value>");
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "Couldn't assign value to 'PublicDomainName' because the input is not a string.");
  EXPECT_FALSE(config.PublicDomainName.has_value());
}

TEST_F(ChatApiTypesTest, ConversationWithLastMessageRoundTrips) {
  ConversationResource conversation;
  conversation.id = "room@x";
  conversation.type = "club";
  conversation.unreadMessageCount = 3;
  conversation.lastMessage = ConversationMessageResource{"m_1", "groupchat", 7, "hi", "t", false};
  BindingProperty value = ToValue(conversation);
  // Asserted before the chained Find below, which would otherwise go through a null pointer.
  ASSERT_NE(value.Find("lastMessage"), nullptr);
  EXPECT_EQ(value.Find("lastMessage")->Find("body")->string_value(), "hi");

  // The target starts from defaults, so the values checked below can only have come through the
  // property, including the nested message.
  ConversationResource back;
  auto result = binding::AssignFromProperty(value, back, &registry_, "<value>");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(back.id, "room@x");
  EXPECT_EQ(back.unreadMessageCount, 3u);
  // Using -> on an unset optional is undefined behavior, so the test has to stop here if the
  // message was lost.
  ASSERT_TRUE(back.lastMessage.has_value());
  EXPECT_EQ(back.lastMessage->fromId, 7u);
  EXPECT_EQ(back.lastMessage->body, "hi");
}

TEST_F(ChatApiTypesTest, RegisteringTwiceKeepsOneSetOfFields) {
  size_t before = registry_.Types().size();
  // The fixture's constructor has already registered the types once, so this is the second time.
  // Appending instead of replacing would give FriendResource 22 fields and ChatDomainConfig 20.
  RegisterChatApiTypes(registry_);
  EXPECT_EQ(registry_.Types().size(), before);
  EXPECT_EQ(registry_.FindType("FriendResource")->fields.size(), 11u);
  EXPECT_EQ(registry_.FindType("ChatDomainConfig")->fields.size(), 10u);
}

}  // namespace
}  // namespace arx::chat
