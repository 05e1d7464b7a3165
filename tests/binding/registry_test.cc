/*
 * Checks the type registry and the type names and hashes it relies on. A newly constructed
 * BindingRegistry already holds the builtin types and the OnCallback event, so tests can query it
 * at once, and each registry test constructs its own. Further entries go in through the
 * RegisterRecord and RegisterEnum builders or through AddFunction and AddEvent. In all of these
 * the first entry under a name stays and later ones change nothing.
 */
#include "binding/binding_registry.h"

#include <gtest/gtest.h>

#include "binding/builtin_types.h"
#include "binding/fnv1a.h"
#include "binding/static_type.h"
#include "binding/type_builder.h"

namespace arx::binding {
namespace {

struct Sample {
  int32_t a = 0;
};
enum class Color : int32_t { kRed = 1 };

TEST(StaticTypeTest, NamesAndHashesTypes) {
  // {anonymous} is how GCC spells an unnamed namespace. Searching for a substring allows other
  // text around the type name.
  EXPECT_NE(std::string_view::npos,
            StaticType<Sample>::Name().find("arx::binding::{anonymous}::Sample"));
  EXPECT_EQ(StaticType<Sample>::HashCode(), StaticType<Sample>::HashCode());
  EXPECT_NE(StaticType<Sample>::HashCode(), StaticType<Color>::HashCode());
  // Room for '#', eight hex digits and the terminator. Zero padding keeps the width fixed: a hash
  // of 0x1A would give "#0000001A".
  char id[10];
  std::snprintf(id, sizeof(id), "#%08X", StaticType<Sample>::HashCode());
  EXPECT_STREQ(id, StaticType<Sample>::Id());
  EXPECT_EQ(9u, std::string_view(StaticType<Sample>::Id()).size());
}

TEST(StaticTypeTest, Fnv1aKnownValues) {
  // With no bytes to mix in, the hash is its starting value.
  EXPECT_EQ(0x811c9dc5u, Fnv1a(""));
  EXPECT_EQ(0xe40c292cu, Fnv1a("a"));
  EXPECT_EQ(0xbf9cf968u, Fnv1a("foobar"));
}

TEST(RegistryTest, BuiltinAndHelpTypesAreRegisteredInOrder) {
  BindingRegistry registry;
  auto types = registry.Types();
  std::vector<std::string> names;
  for (const RegisteredType* type : types) names.push_back(type->name);
  // The vectors are compared whole, so a builtin type that is added, removed or moved must be
  // changed here too.
  std::vector<std::string> expected = {
      "BindingAsyncState",        "BindingGenericEvent",       "BindingCallbackEvent",
      "BindingGenericAsyncEvent", "BindingAsyncFailureEvent",  "BindingAsyncCancelEvent",
      "BindingHelpFormat",        "BindingFullTypeIdentifier", "BindingFullArgumentHelp",
      "BindingFullFunctionHelp",  "BindingFullEnumValueHelp",  "BindingFullFieldHelp",
      "BindingFullTypeHelp",      "BindingFullEventHelp",      "BindingFullApiHelp"};
  EXPECT_EQ(expected, names);
  for (const RegisteredType* type : types) EXPECT_TRUE(type->HasTag("$builtin")) << type->name;
  EXPECT_TRUE(registry.FindType("BindingHelpFormat")->HasTag("help"));
  EXPECT_TRUE(registry.FindType("BindingAsyncCancelEvent")->HasTag("async"));
  EXPECT_FALSE(registry.FindType("BindingGenericEvent")->HasTag("async"));

  const RegisteredType* state = registry.FindType("BindingAsyncState");
  ASSERT_NE(nullptr, state);
  EXPECT_TRUE(state->is_enum);
  EXPECT_EQ(4u, state->size);
  EXPECT_EQ("Possible states of an asynchronous operation.", state->description);
  EXPECT_EQ("Cancelling", registry.EnumValueName(*state, 2));
  // An unknown number gives an empty name, not an error.
  EXPECT_EQ("", registry.EnumValueName(*state, 9));
  // Starts at a value other than the expected 5, so the lookup itself must have written the
  // result.
  int32_t number = -1;
  EXPECT_TRUE(registry.EnumValueNumber(*state, "Failed", &number));
  EXPECT_EQ(5, number);
  // Name lookup is case-sensitive.
  EXPECT_FALSE(registry.EnumValueNumber(*state, "failed", &number));
  EXPECT_EQ(state, registry.FindTypeByHash(StaticType<BindingAsyncState>::HashCode()));

  const RegisteredType* callback = registry.FindType("BindingCallbackEvent");
  // Stops the test here if the count is wrong, since fields[1] is indexed next.
  ASSERT_EQ(2u, callback->fields.size());
  EXPECT_EQ("parameters", callback->fields[1].name);
  EXPECT_EQ(TypeCode::kVector, callback->fields[1].type.code);
  EXPECT_EQ(TypeCode::kObject, callback->fields[1].type.element);
  EXPECT_EQ(Fnv1a("parameters"), callback->fields[1].name_hash);

  const RegisteredType* field_help = registry.FindType("BindingFullFieldHelp");
  const FieldDescription* type_field = field_help->FindField("type");
  ASSERT_NE(nullptr, type_field);
  EXPECT_EQ(TypeCode::kStruct, type_field->type.code);
  // A struct field points at the same descriptor that FindType returns, so nested types can be
  // followed without another lookup by name.
  EXPECT_EQ(registry.FindType("BindingFullTypeIdentifier"), type_field->type.type);
  EXPECT_EQ(offsetof(BindingFullFieldHelp, type), type_field->offset);

  const EventDescription* on_callback = registry.FindEvent("OnCallback");
  ASSERT_NE(nullptr, on_callback);
  EXPECT_EQ("Fired when a callback is invoked.", on_callback->description);
  EXPECT_EQ(std::vector<std::string>{"$builtin"}, on_callback->tags);
}

TEST(RegistryTest, FirstRegistrationOfANameWins) {
  BindingRegistry registry;
  enum class Other : int32_t { kA = 40 };
  // The name is taken, so the builder comes back inactive and its chained calls have no effect:
  // the enum keeps its six values and its old description.
  auto again =
      RegisterEnum<Other>(registry, "BindingAsyncState").Value("Extra", Other::kA).Description("x");
  EXPECT_FALSE(again.active());
  const RegisteredType* state = registry.FindType("BindingAsyncState");
  EXPECT_EQ(6u, state->values.size());
  EXPECT_EQ(nullptr, state->FindValue("Extra"));
  EXPECT_EQ("Possible states of an asynchronous operation.", state->description);

  RegisterRecord<Sample>(registry, "Sample").Field("a", &Sample::a).Tag("").Tag("t");
  // The record exists already, so "b" is dropped and the field count stays at 1.
  RegisterRecord<Sample>(registry, "Sample").Field("b", &Sample::a);
  const RegisteredType* sample = registry.FindType("Sample");
  ASSERT_EQ(1u, sample->fields.size());
  EXPECT_EQ(std::vector<std::string>{"t"}, sample->tags);  // empty tags are ignored
  EXPECT_EQ(nullptr, registry.FindType("Unknown"));
}

TEST(RegistryTest, FunctionsAndEventsKeepTheirFirstRegistration) {
  BindingRegistry registry;
  FunctionDescription* f = registry.AddFunction("GetArxChatV1Me");
  ASSERT_NE(nullptr, f);
  // Filled in after registration through the returned pointer. The lookup below sees the path, so
  // the pointer refers to the stored entry.
  f->binding.path_template = "/arx-chat/v1/me";
  EXPECT_EQ(nullptr, registry.AddFunction("GetArxChatV1Me"));
  EXPECT_EQ("/arx-chat/v1/me", registry.FindFunction("GetArxChatV1Me")->binding.path_template);
  EXPECT_EQ(nullptr, registry.AddEvent("OnCallback", "X", "y"));
  // Accepted although no type of that name is registered here.
  EXPECT_NE(nullptr, registry.AddEvent("OnJsonApiEvent", "PluginResourceEvent", "z"));
  // The builtin OnCallback plus the one just added; the refused duplicate does not count.
  EXPECT_EQ(2u, registry.events().size());
}

}  // namespace
}  // namespace arx::binding
