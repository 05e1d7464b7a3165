/*
 * Describes the library's own types to a registry, so that they can be looked up like any
 * registered type. Each chain starts a type with RegisterEnum or RegisterRecord, then adds its
 * values or fields, a description and tags. Fields are given as a quoted name and a member
 * pointer: the compiler checks the pointer, but the quoted name is what the registry exposes and
 * must be kept in step by hand. The async group also adds the event OnCallback, and the help group
 * passes its builders through HelpTags.
 */
#include "binding/builtin_types.h"

#include "binding/type_builder.h"

namespace arx::binding {
namespace {

// Tags that group the types: each type here carries the first, and one of the other two is added
// where it applies.
constexpr std::string_view kBuiltin = "$builtin";
constexpr std::string_view kAsync = "async";
constexpr std::string_view kHelp = "help";

// Registers the operation states, the event payload records and the callback event. Only the state
// enumeration and the records with an asyncToken get the async tag; the generic event and the
// callback event carry the built-in tag alone.
void RegisterAsyncTypes(BindingRegistry& r) {
  using S = BindingAsyncState;
  // The names and numbers are listed by hand, so a state added to the enumeration must be added
  // here too; otherwise a lookup of its number finds no name and JSON output shows the bare
  // number.
  RegisterEnum<S>(r, "BindingAsyncState")
      .Value("None", S::None, "Invalid state")
      .Value("Running", S::Running, "The operation is in flight")
      .Value("Cancelling", S::Cancelling, "A request to cancel the operation has been made")
      .Value("Cancelled", S::Cancelled, "The operation was cancelled")
      .Value("Succeeded", S::Succeeded, "The operation completed successfully")
      .Value("Failed", S::Failed, "The operation encountered an error")
      .Description("Possible states of an asynchronous operation.")
      .Tag(kBuiltin)
      .Tag(kAsync);
  RegisterRecord<BindingGenericEvent>(r, "BindingGenericEvent")
      .Field("data", &BindingGenericEvent::data, "Event data")
      .Description("Represents generic data for an event.")
      .Tag(kBuiltin);
  // The name given here must match the payload type named in AddEvent below, since that link is
  // plain text.
  RegisterRecord<BindingCallbackEvent>(r, "BindingCallbackEvent")
      .Field("id", &BindingCallbackEvent::id, "ID of the callback being invoked")
      .Field("parameters", &BindingCallbackEvent::parameters, "Callback parameters")
      .Description("Represents the parameters of a call to a provided callback.")
      .Tag(kBuiltin);
  RegisterRecord<BindingGenericAsyncEvent>(r, "BindingGenericAsyncEvent")
      .Field("asyncToken", &BindingGenericAsyncEvent::asyncToken, "Asynchronous operation token")
      .Field("data", &BindingGenericAsyncEvent::data, "Event data")
      .Description("Represents generic data for an asynchronous event.")
      .Tag(kBuiltin)
      .Tag(kAsync);
  RegisterRecord<BindingAsyncFailureEvent>(r, "BindingAsyncFailureEvent")
      .Field("asyncToken", &BindingAsyncFailureEvent::asyncToken)
      .Field("error", &BindingAsyncFailureEvent::error, "Error message")
      .Description("Represents a failed asynchronous operation.")
      .Tag(kBuiltin)
      .Tag(kAsync);
  RegisterRecord<BindingAsyncCancelEvent>(r, "BindingAsyncCancelEvent")
      .Field("asyncToken", &BindingAsyncCancelEvent::asyncToken)
      .Description("Represents a cancelled asynchronous operation.")
      .Tag(kBuiltin)
      .Tag(kAsync);
  // AddEvent returns null when the name is already registered; the event that is there then keeps
  // its own tags.
  if (EventDescription* event =
          r.AddEvent("OnCallback", "BindingCallbackEvent", "Fired when a callback is invoked.")) {
    event->tags.emplace_back(kBuiltin);
  }
}

// A template, because it is handed the builders of both enumerations and records and needs nothing
// from them but a Tag call that can be chained. The forwarding reference accepts a temporary
// builder as well as a reference returned by a chain. The whole chain in the argument runs first,
// so the tags are added last.
template <class Builder>
void HelpTags(Builder&& builder) {
  builder.Tag(kBuiltin).Tag(kHelp);
}

// Registers the help types from the inside out: the type identifier comes before the argument and
// field records that hold it, those come before the function and type records, and the API record
// that collects everything comes last. A new help type fits in before the first record that
// contains it.
void RegisterHelpTypes(BindingRegistry& r) {
  using F = BindingHelpFormat;
  HelpTags(RegisterEnum<F>(r, "BindingHelpFormat")
               .Value("Full", F::Full, "Native help format")
               .Value("Epytext", F::Epytext, "Python epytext format")
               .Description("Help format for binding functions and types."));
  using T = BindingFullTypeIdentifier;
  HelpTags(RegisterRecord<T>(r, "BindingFullTypeIdentifier")
               .Field("type", &T::type)
               .Field("elementType", &T::elementType)
               .Description("Describes the type of a value."));
  using A = BindingFullArgumentHelp;
  HelpTags(RegisterRecord<A>(r, "BindingFullArgumentHelp")
               .Field("name", &A::name)
               .Field("description", &A::description)
               .Field("type", &A::type)
               .Field("optional", &A::optional)
               .Description("Describes a function parameter."));
  using Fn = BindingFullFunctionHelp;
  HelpTags(RegisterRecord<Fn>(r, "BindingFullFunctionHelp")
               .Field("name", &Fn::name)
               .Field("nameSpace", &Fn::nameSpace)
               .Field("arguments", &Fn::arguments)
               .Field("returns", &Fn::returns)
               .Field("description", &Fn::description)
               .Field("help", &Fn::help)
               .Field("threadSafe", &Fn::threadSafe)
               .Field("async", &Fn::async)
               .Field("tags", &Fn::tags)
               .Description("Describes a function."));
  using V = BindingFullEnumValueHelp;
  HelpTags(RegisterRecord<V>(r, "BindingFullEnumValueHelp")
               .Field("name", &V::name)
               .Field("description", &V::description)
               .Field("value", &V::value)
               .Description("Describes an enumerator."));
  using Fd = BindingFullFieldHelp;
  HelpTags(RegisterRecord<Fd>(r, "BindingFullFieldHelp")
               .Field("name", &Fd::name)
               .Field("description", &Fd::description)
               .Field("offset", &Fd::offset)
               .Field("type", &Fd::type)
               .Field("optional", &Fd::optional)
               .Description("Describes a member of a struct."));
  using Ty = BindingFullTypeHelp;
  // One record serves both kinds of type: fields is meant for structs and values for enumerators,
  // so a reader has to look at both lists.
  HelpTags(RegisterRecord<Ty>(r, "BindingFullTypeHelp")
               .Field("name", &Ty::name)
               .Field("nameSpace", &Ty::nameSpace)
               .Field("size", &Ty::size)
               .Field("description", &Ty::description)
               .Field("tags", &Ty::tags)
               .Field("fields", &Ty::fields)
               .Field("values", &Ty::values)
               .Description("Describes a struct or enum type."));
  using E = BindingFullEventHelp;
  HelpTags(RegisterRecord<E>(r, "BindingFullEventHelp")
               .Field("name", &E::name)
               .Field("nameSpace", &E::nameSpace)
               .Field("type", &E::type)
               .Field("description", &E::description)
               .Field("tags", &E::tags)
               .Description("Describes an event."));
  using Api = BindingFullApiHelp;
  HelpTags(RegisterRecord<Api>(r, "BindingFullApiHelp")
               .Field("functions", &Api::functions)
               .Field("types", &Api::types)
               .Field("events", &Api::events)
               .Description("Describes the exposed native API."));
}

}  // namespace

// The order shows in BindingRegistry::Types(), which lists types as they were registered: the
// async types first, then the help types, then whatever is registered after construction.
void RegisterBuiltinTypes(BindingRegistry& registry) {
  RegisterAsyncTypes(registry);
  RegisterHelpTypes(registry);
}

}  // namespace arx::binding
