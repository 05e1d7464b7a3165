// The REST router: registers the plugin's endpoints in the module's registry and
// answers the host's calls of them.
//
// Registering an endpoint, in the module's RegisterApi:
//
//   Router::Register(*this, HttpMethod::kGet, "/arx-chat/v1/friends/{id}", this,
//                    &ChatPlugin::HandleGetFriend)
//       .Path("id", "The friend's id")
//       .Description("Returns one friend.");
//
// The function name comes from the method and path (GetArxChatV1FriendsById);
// a trailing "/" of the template is dropped; the module's tags are added. The
// builder names the handler's parameters in order: Path (location path), Query,
// Body (the request body is decoded into it by its content type) or Argument
// (no location); Optional() marks the last one optional. When the name was
// registered before, every builder call does nothing (first registration wins).
//
// A handler is a member function taking its declared arguments as native
// values (bool, integers, double, std::string, BindingProperty, vectors, maps,
// registered enumerations and records) and returning either an EndpointResult or
// a native value, which becomes the response's value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/binding_registry.h"
#include "binding/native_conversion.h"
#include "binding/text_format.h"
#include "plx/host_interface.h"
#include "runtime/app_module.h"
#include "runtime/endpoint_result.h"

namespace arx::runtime {

enum class HttpMethod : uint8_t {
  kDelete = 1,
  kGet = 2,
  kHead = 3,
  kOptions = 4,
  kPatch = 5,
  kPost = 6,
  kPut = 7,
};

// Runs a registered function's handler on bound argument slots.
class EndpointInvoker : public binding::FunctionInvoker {
 public:
  // Converts the slots to the handler's parameters and calls it. A conversion
  // failure is returned as a failed result with status 0.
  virtual EndpointResult Call(std::vector<binding::BindingProperty>& slots,
                              const binding::FunctionDescription& function,
                              const binding::BindingRegistry& registry) = 0;
};

template <class H, class R, class... Args>
class MemberInvoker final : public EndpointInvoker {
 public:
  using Member = R (H::*)(Args...);
  MemberInvoker(H* handler, Member member) : handler_(handler), member_(member) {}

  EndpointResult Call(std::vector<binding::BindingProperty>& slots,
                      const binding::FunctionDescription& function,
                      const binding::BindingRegistry& registry) override {
    std::tuple<std::decay_t<Args>...> values{};
    binding::BindingResult failure;
    Convert(slots, function, registry, values, failure, std::index_sequence_for<Args...>{});
    if (!failure.ok()) return EndpointResult::Error(0, failure.error());
    if constexpr (std::is_same_v<R, EndpointResult>) {
      return std::apply([this](auto&... a) { return (handler_->*member_)(a...); }, values);
    } else {
      R answer = std::apply([this](auto&... a) { return (handler_->*member_)(a...); }, values);
      EndpointResult result;
      binding::BindingResult converted = result.SetNative(answer, &registry);
      if (!converted.ok()) return EndpointResult::Error(0, converted.error());
      return result;
    }
  }

 private:
  template <class Tuple, size_t... I>
  static void Convert(std::vector<binding::BindingProperty>& slots,
                      const binding::FunctionDescription& function,
                      const binding::BindingRegistry& registry, Tuple& values,
                      binding::BindingResult& failure, std::index_sequence<I...>) {
    (ConvertOne(slots, function, registry, std::get<I>(values), I, failure), ...);
  }
  template <class T>
  static void ConvertOne(std::vector<binding::BindingProperty>& slots,
                         const binding::FunctionDescription& function,
                         const binding::BindingRegistry& registry, T& out, size_t index,
                         binding::BindingResult& failure) {
    if (!failure.ok() || index >= slots.size()) return;
    const binding::ArgumentDescription* argument =
        index < function.arguments.size() ? &function.arguments[index] : nullptr;
    // An optional argument the call left out keeps its default.
    if (slots[index].IsEmpty() && argument && argument->optional) return;
    binding::AssignNative(
        slots[index], out,
        binding::ConversionContext{&registry, argument ? std::string_view(argument->name) : "",
                                   &failure});
  }

  H* handler_;
  Member member_;
};

class EndpointBuilder {
 public:
  // `function` is null when the name was taken: then every call does nothing.
  EndpointBuilder(binding::FunctionDescription* function,
                  std::vector<binding::TypeDescriptor> parameter_types)
      : function_(function), types_(std::move(parameter_types)) {}

  EndpointBuilder& Path(std::string_view name, std::string_view description = {});
  EndpointBuilder& Query(std::string_view name, std::string_view description = {});
  EndpointBuilder& Body(std::string_view name, std::string_view description = {});
  EndpointBuilder& Argument(std::string_view name, std::string_view description = {});
  EndpointBuilder& Optional();
  EndpointBuilder& Description(std::string_view text);
  EndpointBuilder& Help(std::string_view text);
  EndpointBuilder& ThreadSafe(bool thread_safe = true);
  EndpointBuilder& Returns(binding::TypeDescriptor type);

  bool active() const { return function_ != nullptr; }
  binding::FunctionDescription* function() const { return function_; }

 private:
  EndpointBuilder& Add(std::string_view name, std::string_view description,
                       binding::ArgumentLocation location);

  binding::FunctionDescription* function_;
  std::vector<binding::TypeDescriptor> types_;
};

// The plugin's context word of one endpoint, as the host passes it back.
struct EndpointContext {
  AppModule* module;
  const binding::FunctionDescription* function;
};

class Router {
 public:
  template <class H, class R, class... Args>
  static EndpointBuilder Register(AppModule& module, HttpMethod method,
                                  std::string_view path_template, H* handler,
                                  R (H::*member)(Args...)) {
    binding::FunctionDescription* function = AddFunction(module, method, path_template);
    if (!function) return EndpointBuilder(nullptr, {});
    function->invoker = std::make_unique<MemberInvoker<H, R, Args...>>(handler, member);
    if constexpr (!std::is_same_v<R, EndpointResult>)
      function->return_type = binding::DescribeNative<R>(&module.registry());
    return EndpointBuilder(function,
                           {binding::DescribeNative<std::decay_t<Args>>(&module.registry())...});
  }

  // The invoke entry of every EndpointEntry.
  static int Invoke(NativeResponse* out, NativeRequest* in);
  // The free entry of every response the router fills.
  static void FreeResponse(NativeResponse* response);

  // Answers one call of `function` (the work behind Invoke).
  static void Answer(AppModule& module, const binding::FunctionDescription& function,
                     const NativeRequest& request, NativeResponse* out);

  // Decodes a text by its content type (or, with `detect`, by its first bytes)
  // into `out`; failures carry the argument's and function's names.
  static binding::BindingResult DecodeText(std::string_view text, std::string_view content_type,
                                           bool detect, std::string_view argument,
                                           std::string_view function);

 private:
  static binding::FunctionDescription* AddFunction(AppModule& module, HttpMethod method,
                                                   std::string_view path_template);
};

}  // namespace arx::runtime
