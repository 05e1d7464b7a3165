// Requests to the core through the host, and the events the plugin sends and
// receives. Every failure comes back as an Outcome with the status and message
// the caller can pass on; nothing is thrown.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <type_traits>

#include "binding/binding_property.h"
#include "binding/binding_result.h"
#include "binding/native_conversion.h"
#include "binding/native_value.h"
#include "binding/native_writer.h"
#include "plx/host_interface.h"
#include "runtime/outcome.h"
#include "runtime/runtime_types.h"

namespace arx::runtime {

class AppModule;

// "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"; empty otherwise.
const char* MethodText(uint32_t method);

class RemotingClient {
 public:
  // Bytes asked for in each read of a streamed answer.
  static constexpr uint32_t kStreamChunk = 4096;

  // The module is not owned; it owns this client.
  explicit RemotingClient(AppModule& module);

  // Sends `method` on `path` with the parameters as one unnamed argument and
  // returns the answer's value. Failures:
  //   400 "Request not sent: Error converting parameters for <M> <path>: <why>"
  //   <status> "Error response for <M> <path>: <error>"
  //   0 "Error reading streamed response for <M> <path>: Stream read error"
  //   0 "Error converting response for <M> <path>: <why>"  (typed requests)
  Outcome<binding::BindingProperty> RequestValue(uint32_t method, const std::string& path,
                                                 const binding::BindingResult& parameters,
                                                 bool want_value = true);

  template <class P = binding::BindingProperty>
  Outcome<> Request(uint32_t method, const std::string& path, const P& parameters = P{}) {
    Outcome<binding::BindingProperty> o =
        RequestNative(method, path, parameters, /*want_value=*/false);
    return o.ok ? Outcome<>::Success() : Outcome<>::Failure(o.status, std::move(o.error));
  }

  // A request whose answer is assigned to R.
  template <class R, class P = binding::BindingProperty>
  Outcome<R> RequestAs(uint32_t method, const std::string& path, const P& parameters = P{}) {
    Outcome<binding::BindingProperty> o = RequestNative(method, path, parameters, true);
    if (!o.ok) return Outcome<R>::Failure(o.status, std::move(o.error));
    Outcome<R> typed;
    binding::BindingResult assigned =
        binding::AssignFromProperty(o.value, typed.value, Registry(), "<result>");
    if (!assigned.ok())
      return Outcome<R>::Failure(0, ResponseError(method, path, assigned.error()));
    return typed;
  }

  // As RequestAs, with `read` trying the answer's interface form first: when it reads the
  // answer into an R (true), no value tree is made of it; an answer of any other shape goes
  // the general way, with its messages. `read` must take only what the general way would
  // assign the same.
  template <class R, class P>
  Outcome<R> RequestAs(uint32_t method, const std::string& path, const P& parameters,
                       bool (*read)(const NativeValue&, R&)) {
    Outcome<R> typed;
    bool read_natively = false;
    NativeReader reader = [&](const NativeValue& answer) {
      read_natively = read(answer, typed.value);
      if (!read_natively) typed.value = R{};
      return read_natively;
    };
    Outcome<binding::BindingProperty> o = RequestNative(method, path, parameters, true, &reader);
    if (!o.ok) return Outcome<R>::Failure(o.status, std::move(o.error));
    if (read_natively) return typed;
    binding::BindingResult assigned =
        binding::AssignFromProperty(o.value, typed.value, Registry(), "<result>");
    if (!assigned.ok())
      return Outcome<R>::Failure(0, ResponseError(method, path, assigned.error()));
    return typed;
  }

  template <class R>
  Outcome<R> Get(const std::string& path) {
    return RequestAs<R>(kNativeMethodGet, path);
  }
  template <class P>
  Outcome<> Post(const std::string& path, const P& parameters) {
    return Request(kNativeMethodPost, path, parameters);
  }

  // Publishes a change of one of the plugin's resources as "OnJsonApiEvent"
  // (and its per-path name). False when the resource does not convert.
  template <class T>
  bool PublishResourceEvent(PluginResourceEventType type, const std::string& path,
                            const T& resource) {
    // The event is written straight into the interface form, the same as a
    // PluginResourceEvent made around the resource and converted, without a
    // value of either first.
    binding::NativeWriter writer(Registry());
    NativeEvent event{};
    NativeField* data = StartResourceEvent(writer, binding::NativePoolGuess(resource, Registry()),
                                           type, path, &event.value);
    binding::BindingResult result;
    binding::WriteNative(resource, writer, &data->value,
                         binding::ConversionContext{Registry(), "<result>", &result});
    if (!result.ok()) {
      writer.DiscardPool();
      return false;
    }
    SendNativeEvent("OnJsonApiEvent", path, event);
    return true;
  }
  bool PublishDeletion(const std::string& path);

  // Sends `payload` under the event name of its uri and, when different, under `name`.
  template <class T>
  binding::BindingResult SendEvent(const std::string& name, const T& payload) {
    binding::BindingResult value = binding::ToBindingProperty(payload, Registry());
    if (!value.ok()) return value;
    return SendValue(name, value.value());
  }
  binding::BindingResult SendValue(const std::string& name,
                                   const binding::BindingProperty& payload);

  // Calls `handler` with every event of `name` whose payload assigns to T.
  template <class T>
  void OnEvent(const std::string& name, std::function<void(const T&)> handler, int32_t kind) {
    SubscribeValue(
        name,
        [this, handler = std::move(handler)](const binding::BindingProperty& payload) {
          T typed{};
          if (binding::AssignFromProperty(payload, typed, Registry(), "<result>").ok())
            handler(typed);
        },
        kind);
  }
  void SubscribeValue(const std::string& name,
                      std::function<void(const binding::BindingProperty&)> handler, int32_t kind);

  // LCDS messages of one type name; the handler runs later, from a one-shot
  // callback, with the body assigned to T.
  template <class T>
  void SubscribeLcds(const std::string& type_name, std::function<void(const T&)> handler) {
    SubscribeLcdsValue(type_name,
                       [this, handler = std::move(handler)](const binding::BindingProperty& body) {
                         T typed{};
                         if (binding::AssignFromProperty(body, typed, Registry(), "<value>").ok())
                           handler(typed);
                       });
  }
  void SubscribeLcdsValue(const std::string& type_name,
                          std::function<void(const binding::BindingProperty&)> handler);
  static std::string LcdsEventName(const std::string& type_name);

  // Posts to "/telemetry/v1/events/<event>"; the future is already complete.
  template <class T>
  std::future<Outcome<>> Telemetry(const std::string& event_name, const T& data) {
    std::promise<Outcome<>> promise;
    promise.set_value(Post("/telemetry/v1/events/" + event_name, data));
    return promise.get_future();
  }

  Outcome<binding::BindingProperty> InstallSetting(const std::string& key);
  Outcome<binding::BindingProperty> SystemSetting(const std::string& key);

 private:
  // The parameters go straight into the interface form, as RequestValue would send them
  // after converting them to a value.
  // Reads an answer's value in its interface form; true when it did, and no value is wanted.
  using NativeReader = std::function<bool(const NativeValue&)>;
  template <class P>
  Outcome<binding::BindingProperty> RequestNative(uint32_t method, const std::string& path,
                                                  const P& parameters, bool want_value,
                                                  const NativeReader* reader = nullptr) {
    binding::OwnedNativeValue argument;
    if constexpr (std::is_same_v<P, binding::BindingProperty>) {
      binding::ToNativeValue(parameters, Registry(), argument.get());
    } else {
      binding::BindingResult converted =
          binding::MakeNativeValue(parameters, Registry(), argument.get(), "<parameters>");
      if (!converted.ok()) return ParametersFailure(method, path, converted.error());
    }
    return Send(method, path, argument, want_value, reader);
  }
  static Outcome<binding::BindingProperty> ParametersFailure(uint32_t method,
                                                             const std::string& path,
                                                             std::string_view why);
  // Sends the request with `parameters` as its one unnamed argument and releases them.
  Outcome<binding::BindingProperty> Send(uint32_t method, const std::string& path,
                                         binding::OwnedNativeValue& parameters, bool want_value,
                                         const NativeReader* reader = nullptr);
  const binding::BindingRegistry* Registry() const;
  // Starts the pool of a resource event in `out` with its "eventType" and "uri"
  // written; the caller writes the returned "data" member.
  NativeField* StartResourceEvent(binding::NativeWriter& writer, size_t data_bytes,
                                  PluginResourceEventType type, const std::string& path,
                                  NativeValue* out);
  // Sends `event` under the event name of `uri` and, when different, under
  // `name`, then releases its value.
  void SendNativeEvent(const std::string& name, const std::string& uri, NativeEvent& event);
  static std::string ResponseError(uint32_t method, const std::string& path, std::string_view why);

  AppModule& module_;
};

}  // namespace arx::runtime
