/*
 * Carries requests and events between plugin code and the host, converting values to the host's
 * interface form on the way out and back on the way in. The request paths here and in the header's
 * templates meet in Send, which owns the argument and the response for one call and reduces them
 * to an Outcome. Outgoing events end in SendNativeEvent, which sends and then releases the value.
 * Incoming ones are registered with the module, which also keeps the LCDS listeners.
 */
#include "runtime/remoting_client.h"

#include "binding/json_reader.h"
#include "binding/native_value.h"
#include "binding/text_format.h"
#include "runtime/app_module.h"

namespace arx::runtime {

using binding::BindingProperty;
using binding::BindingResult;
using binding::FormatText;

// The text goes into failure messages only; the host gets the numeric method in the request.
const char* MethodText(uint32_t method) {
  switch (method) {
    case kNativeMethodDelete:
      return "DELETE";
    case kNativeMethodGet:
      return "GET";
    case kNativeMethodHead:
      return "HEAD";
    case kNativeMethodOptions:
      return "OPTIONS";
    case kNativeMethodPatch:
      return "PATCH";
    case kNativeMethodPost:
      return "POST";
    case kNativeMethodPut:
      return "PUT";
    default:
      return "";
  }
}

RemotingClient::RemotingClient(AppModule& module) : module_(module) {}

// Defined here because the header only forward-declares AppModule, while its templates need the
// registry.
const binding::BindingRegistry* RemotingClient::Registry() const { return &module_.registry(); }

std::string RemotingClient::ResponseError(uint32_t method, const std::string& path,
                                          std::string_view why) {
  return FormatText("Error converting response for %1 %2: %3", MethodText(method), path, why);
}

// This 400 is made locally, before the host is called; the "Request not sent" text tells it from a
// 400 that the host answered.
Outcome<BindingProperty> RemotingClient::ParametersFailure(uint32_t method, const std::string& path,
                                                           std::string_view why) {
  return Outcome<BindingProperty>::Failure(
      400, FormatText("Request not sent: Error converting parameters for %1 %2: %3",
                      MethodText(method), path, why));
}

Outcome<BindingProperty> RemotingClient::RequestValue(uint32_t method, const std::string& path,
                                                      const BindingResult& parameters,
                                                      bool want_value) {
  if (!parameters.ok()) return ParametersFailure(method, path, parameters.error());
  binding::OwnedNativeValue argument;
  binding::ToNativeValue(parameters.value(), Registry(), argument.get());
  return Send(method, path, argument, want_value);
}

Outcome<BindingProperty> RemotingClient::Send(uint32_t method, const std::string& path,
                                              binding::OwnedNativeValue& parameters,
                                              bool want_value, const NativeReader* reader) {
  using Result = Outcome<BindingProperty>;
  NativeArgument argument{};
  // Ownership moves from the caller's wrapper to this argument, so the value is released by hand
  // once the host call returns.
  argument.value = parameters.Release();
  NativeRequest request{};
  request.method = method;
  // The request only borrows the path text and the argument; both must stay alive until
  // HostRequest returns.
  request.path = path.c_str();
  request.arguments = &argument;
  request.argumentCount = 1;
  request.origin = module_.plugin_handle();
  NativeResponse response{};
  module_.HostRequest(&response, &request);
  binding::ReleaseNativeValue(&argument.value);

  Result outcome;
  // Either sign of failure is enough, and it is checked before the body, so an error answer is
  // never parsed as a value. A missing error text becomes an empty one.
  if (response.hasError || response.error) {
    outcome = Result::Failure(static_cast<int32_t>(response.status),
                              FormatText("Error response for %1 %2: %3", MethodText(method), path,
                                         response.error ? response.error : ""));
  } else if (want_value && response.read) {
    // The answer arrives in pieces; give the host a turn while it is not all there.
    std::string text;
    // The announced length only sizes the buffer; the loop ends on the more flag, not on a byte
    // count.
    text.reserve(response.streamLength);
    bool failed = false;
    for (uint8_t more = 1; more;) {
      char buffer[kStreamChunk];
      // In and out value: it offers the buffer's capacity and comes back as the bytes delivered,
      // so it is set afresh for each read.
      uint32_t length = kStreamChunk;
      more = 1;
      if (response.read(response.stream, buffer, &length, &more) == 0) {
        failed = true;
        break;
      }
      // The cap keeps the append inside the buffer: a reported length of 5000 still appends 4096
      // bytes.
      text.append(buffer, std::min(length, kStreamChunk));
      // A short piece with more to come, say 1000 of 4096 bytes, means the host has no more ready,
      // so it gets a turn; after a full piece the next read follows at once.
      if (more && length < kStreamChunk) module_.WaitYield();
    }
    if (failed) {
      outcome = Result::Failure(0, FormatText("Error reading streamed response for %1 %2: %3",
                                              MethodText(method), path, "Stream read error"));
    } else {
      BindingResult parsed = binding::ReadJson(text);
      outcome = parsed.ok() ? Result::Success(parsed.TakeValue())
                            : Result::Failure(0, ResponseError(method, path, parsed.error()));
    }
  } else if (want_value && reader != nullptr && (*reader)(response.value)) {
    outcome = Result::Success(BindingProperty());
  } else if (want_value) {
    BindingResult converted = binding::FromNativeValue(response.value);
    outcome = converted.ok() ? Result::Success(converted.TakeValue())
                             : Result::Failure(0, ResponseError(method, path, converted.error()));
  }
  // Comes last because the error text, stream and value used above belong to the response. It also
  // runs when no value was wanted.
  if (response.free) response.free(&response);
  return outcome;
}

NativeField* RemotingClient::StartResourceEvent(binding::NativeWriter& writer, size_t data_bytes,
                                                PluginResourceEventType type,
                                                const std::string& path, NativeValue* out) {
  // The members in name order, as a value keeps them; the fields array is the
  // pool's first block, which the value's release finds the pool by.
  writer.StartPool(3 * sizeof(NativeField) + path.size() + 16 + data_bytes);
  NativeField* fields = writer.AllocateFields(3);
  static const char kData[] = "data", kEventType[] = "eventType", kUri[] = "uri";
  fields[0].key = writer.Key(kData, kData);
  fields[1].key = writer.Key(kEventType, kEventType);
  fields[2].key = writer.Key(kUri, kUri);
  for (int i = 0; i < 3; ++i) fields[i].keyOwned = 1;
  const auto value = static_cast<int32_t>(type);
  // The event type travels as its registered name if there is one, otherwise as a signed number.
  if (const char* name = writer.EnumName(
          value, binding::FindRegisteredType<PluginResourceEventType>(Registry()))) {
    writer.WriteText(name, &fields[1].value);
  } else {
    fields[1].value.kind = kNativeSigned;
    fields[1].value.u.i64 = value;
  }
  writer.WriteText(path, &fields[2].value);
  out->kind = kNativeStructure;
  out->u.record.fields = fields;
  out->u.record.count = 3;
  // The data member is still unwritten; the caller must fill it before sending, or discard the
  // pool if that fails.
  return &fields[0];
}

bool RemotingClient::PublishDeletion(const std::string& path) {
  return PublishResourceEvent(PluginResourceEventType::Delete, path, BindingProperty());
}

BindingResult RemotingClient::SendValue(const std::string& name, const BindingProperty& payload) {
  // The uri decides the per-path name; the payload's first text member otherwise.
  std::string uri;
  if (payload.kind() == binding::PropertyKind::kStructure) {
    const BindingProperty* member = payload.Find("uri");
    if (member && member->kind() == binding::PropertyKind::kString) {
      uri = std::string(member->string_value());
    } else {
      // Also reached when "uri" exists but is not text. With members count = 7 and name = "/a",
      // the number is skipped and "/a" is used. Without any text member the uri stays empty.
      for (const auto& [key, value] : payload.members()) {
        if (value.kind() != binding::PropertyKind::kString) continue;
        uri = std::string(value.string_value());
        break;
      }
    }
  }
  NativeEvent event{};
  binding::ToNativeValue(payload, Registry(), &event.value);
  SendNativeEvent(name, uri, event);
  return BindingResult();
}

void RemotingClient::SendNativeEvent(const std::string& name, const std::string& uri,
                                     NativeEvent& event) {
  // Kept in a local because the event only borrows the name's characters during the send.
  std::string path_name = AppModule::EventNameOfPath(uri);
  event.name = path_name.c_str();
  module_.HostSendEvent(&event);
  // Equal names would deliver the same event twice. Both sends share one value, so it is released
  // only after the second.
  if (name != path_name) {
    event.name = name.c_str();
    module_.HostSendEvent(&event);
  }
  binding::ReleaseNativeValue(&event.value);
}

void RemotingClient::SubscribeValue(const std::string& name,
                                    std::function<void(const BindingProperty&)> handler,
                                    int32_t kind) {
  module_.RegisterEventHandler(
      name,
      [handler = std::move(handler)](const NativeEvent& event) {
        BindingResult payload = binding::FromNativeValue(event.value);
        // A payload that does not convert is dropped without calling the handler.
        if (payload.ok()) handler(payload.value());
      },
      kind);
}

// "a.b.C" gives "OnLcdsEvent_a_b_C". "a.b" and "a_b" give the same name, which is why the listener
// is looked up by the type name inside the event.
std::string RemotingClient::LcdsEventName(const std::string& type_name) {
  std::string name = "OnLcdsEvent_" + type_name;
  for (char& c : name)
    if (c == '.') c = '_';
  return name;
}

void RemotingClient::SubscribeLcdsValue(const std::string& type_name,
                                        std::function<void(const BindingProperty&)> handler) {
  // Stored before the subscription, so the first event already finds its listener.
  module_.SetLcdsListener(type_name, std::move(handler));
  OnEvent<PluginLcdsEvent>(
      LcdsEventName(type_name),
      [this](const PluginLcdsEvent& event) {
        // Looked up for each event, so the listener registered at that moment is the one that
        // runs.
        auto listener = module_.FindLcdsListener(event.typeName);
        if (!listener) return;
        module_.Schedule(
            FormatText("Event: OnLcdsEvent (%1)", event.typeName),
            [listener = std::move(listener), body = event.body] { listener(body); },
            AppModule::Clock::now());
      },
      1);
}

// The key is appended unchanged: "a/b" asks for "/data-store/v1/install-settings/a/b".
Outcome<BindingProperty> RemotingClient::InstallSetting(const std::string& key) {
  return RequestValue(kNativeMethodGet, "/data-store/v1/install-settings/" + key, BindingResult());
}

Outcome<BindingProperty> RemotingClient::SystemSetting(const std::string& key) {
  return RequestValue(kNativeMethodGet, "/data-store/v1/system-settings/" + key, BindingResult());
}

}  // namespace arx::runtime
