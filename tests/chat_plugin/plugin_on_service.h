// The built plugin library in the test host, reaching the development chat service: the
// fixture of the tests that drive the plugin's session from the test itself (its jobs run when
// the test says).
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "dev_service.h"
#include "loaded_chat_plugin.h"

namespace arx::chat::testing {

class PluginOnService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(xmpp::testing::DevService::Load(&service_, &error)) << error;
    setenv("SSL_CERT_FILE", service_.ca_file.c_str(), 1);
  }

  void SetUp() override { ASSERT_TRUE(service_.Run("start")); }
  void TearDown() override {
    if (plugin_) plugin_->Shutdown();
    plugin_.reset();
    service_.Run("start");
  }

  // A plugin whose store names the service as the region's chat server; the test adds to the
  // store before Start.
  void Prepare() {
    plugin_ = std::make_unique<LoadedChatPlugin>();
    plugin_->store["/data-store/v1/install-settings/globals"] = R"({"region":"DEV"})";
    plugin_->store["/data-store/v1/system-settings/region_data"] =
        R"({"DEV":{"servers":{"chat":{"chat_host":"127.0.0.1","chat_port":)" +
        std::to_string(service_.tls_port) + R"(,"allow_self_signed_cert":false}}}})";
    plugin_->store["/arx-platform-config/v1/namespaces/Chat/GasTokenChatEnabled"] = "false";
  }
  void Start() {
    if (!plugin_) Prepare();
    ASSERT_TRUE(plugin_->Create()) << plugin_->load_error();
    ASSERT_TRUE(plugin_->Initialize());
  }

  // Hands the plugin the account's credentials and a succeeded login, as the core does.
  void LogIn(int account) {
    const std::string user = "sum" + std::to_string(account);
    const std::string& password = service_.accounts.at(account - 1001).second;
    plugin_->DeliverResourceEvent(
        "/arx-login/v1/login-platform-credentials", "Create",
        R"({"username":")" + user + R"(","password":")" + password + R"(","gasToken":null})");
    plugin_->DeliverResourceEvent("/arx-login/v1/session", "Create",
                                  R"({"state":"SUCCEEDED","accountId":)" + std::to_string(account) +
                                      R"(,"username":")" + user +
                                      R"(","isNewPlayer":false,"gasToken":null})");
  }

  // The plugin's log, for a failure's message.
  std::string Log() {
    std::string text;
    for (const auto& line : plugin_->host.log) text += line.message + "\n";
    return text;
  }

  std::string SessionState() {
    return plugin_->Call("GetArxChatV1Session", kNativeMethodGet, "/arx-chat/v1/session").json;
  }

  static inline xmpp::testing::DevService service_;
  std::unique_ptr<LoadedChatPlugin> plugin_;
};

}  // namespace arx::chat::testing
