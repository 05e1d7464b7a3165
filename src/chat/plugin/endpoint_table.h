// Registers a group of the chat API's endpoints with the plugin's module:
// each path and method goes to a member operation of one handler, and each
// endpoint states the type it answers with.
#pragma once

#include <string_view>

#include "binding/binding_property.h"
#include "binding/binding_registry.h"
#include "binding/native_conversion.h"
#include "runtime/app_module.h"
#include "runtime/router.h"

namespace arx::chat {

template <class Handler>
class EndpointTable {
 public:
  // None is owned; all outlive the registration.
  EndpointTable(runtime::AppModule& module, Handler* handler,
                const binding::BindingRegistry& registry)
      : module_(module), handler_(handler), registry_(registry) {}

  template <class Member>
  runtime::EndpointBuilder Add(runtime::HttpMethod method, std::string_view path, Member member) {
    return runtime::Router::Register(module_, method, path, handler_, member);
  }
  // What an endpoint answers: a native type, or any object.
  template <class T>
  binding::TypeDescriptor Of() const {
    return binding::DescribeNative<T>(&registry_);
  }
  binding::TypeDescriptor Object() const { return Of<binding::BindingProperty>(); }

 private:
  runtime::AppModule& module_;
  Handler* handler_;
  const binding::BindingRegistry& registry_;
};

}  // namespace arx::chat
