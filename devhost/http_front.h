// The host's HTTP front: the plugin's endpoints at their methods and path templates,
// /openapi.json, the web console at /, the event stream, the core's resources under /core and the
// host's own status under /devhost.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "devhost/core_service.h"
#include "devhost/event_stream.h"
#include "devhost/host_log.h"
#include "devhost/plugin_host.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace arx::devhost {

struct HttpOptions {
  std::string address = "127.0.0.1";
  int port = 8421;  // 0: any free port
  size_t max_body = 8u << 20;
  std::chrono::milliseconds call_timeout{60000};
  std::string console_folder;  // the web console's files; empty: no console
};

class HttpFront {
 public:
  HttpFront(HostLog& log, PluginHost& host, CoreService& core, EventStream& events);
  ~HttpFront();  // stops serving
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Binds and serves on a thread of its own; false with a message when binding fails.
  bool Start(const HttpOptions& options, std::string* error);
  void Stop();
  int port() const { return port_; }

 private:
  void Dispatch(const httplib::Request& request, httplib::Response& response);
  bool IsServedHost(const std::string& host) const;
  // False, with the reason, for a request whose Host or Origin is not this console's.
  bool AcceptsCaller(const httplib::Request& request, std::string* refusal) const;
  void ServeCore(const httplib::Request& request, const std::string& raw_path,
                 httplib::Response& response);
  void ServeDevhost(const httplib::Request& request, const std::string& raw_path,
                    httplib::Response& response);
  void ServeEventStream(httplib::Response& response);
  // True when `raw_path` is the console's, which has then been answered.
  bool ServeConsole(const httplib::Request& request, const std::string& raw_path,
                    httplib::Response& response);
  void ServeEndpoint(const httplib::Request& request, const std::string& raw_path,
                     const std::string& raw_query, httplib::Response& response);

  HostLog& log_;
  PluginHost& host_;
  CoreService& core_;
  EventStream& events_;
  HttpOptions options_;
  std::string openapi_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::future<void> listening_done_;  // ready once the accept loop has returned
  int port_ = 0;
};

}  // namespace arx::devhost
