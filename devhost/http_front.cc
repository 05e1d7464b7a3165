#include "devhost/http_front.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <httplib.h>

#include "devhost/console_files.h"
#include "devhost/growing_task_queue.h"
#include "devhost/native_value_json.h"
#include "devhost/openapi_writer.h"
#include "devhost/percent_codec.h"
#include "devhost/request_body.h"

namespace arx::devhost {
namespace {

// Both prefixes are tried ahead of the plugin's routes, so a plugin endpoint below /core or
// /devhost is not reached over HTTP.
constexpr char kCorePrefix[] = "/core";
constexpr char kDevhostPrefix[] = "/devhost";
// Connections served at once; event streams count, each as long as it is open.
constexpr size_t kMaxWorkers = 256;

void Send(httplib::Response& response, const HttpAnswer& answer) {
  response.status = answer.status;
  for (const auto& [name, value] : answer.headers) response.set_header(name, value);
  // HTTP gives 204 and 304 answers no body, so the body and its content type are left out for
  // them.
  if (answer.status != 204 && answer.status != 304) {
    response.set_content(answer.body, answer.content_type);
  }
}

void SendError(httplib::Response& response, int status, const std::string& message) {
  Send(response, ErrorAnswer(status, message));
}

// Matches whole segments: for "/core", the paths "/core" and "/core/a" match and "/corex" does
// not. A path shorter than the prefix fails the comparison, so path[n] is read only where it
// exists.
bool StartsWithSegment(const std::string& path, const char* prefix) {
  size_t n = std::strlen(prefix);
  return path.compare(0, n, prefix) == 0 && (path.size() == n || path[n] == '/');
}

// Reads a JSON body for the host's own endpoints; an empty body is null.
bool ReadJsonBody(const httplib::Request& request, httplib::Response& response,
                  rapidjson::Document* out) {
  // An empty body passes whatever its Content-Type says. When this function returns false the
  // response already holds the error, so callers just return.
  if (request.body.empty()) {
    out->SetNull();
    return true;
  }
  std::string content_type = request.get_header_value("Content-Type");
  // A body without a Content-Type is taken as JSON; a type that is given has to classify as JSON.
  if (!content_type.empty() && ClassifyContentType(content_type) != BodyFormat::kJson) {
    SendError(response, 415, "Core resources take JSON bodies (Content-Type: application/json)");
    return false;
  }
  std::string error;
  if (!ParseJsonText(request.body, out, &error)) {
    SendError(response, 400, "Malformed JSON body: " + error);
    return false;
  }
  return true;
}

// Texts for error answers that arrive without a body. A status not listed, such as 405, reads
// "HTTP error 405".
std::string ReasonText(int status) {
  switch (status) {
    case 400:
      return "Bad request";
    case 404:
      return "Not found";
    case 413:
      return "Request body too large";
    case 414:
      return "Request target too long";
    case 416:
      return "Range not satisfiable";
    case 431:
      return "Request header fields too large";
    default:
      return "HTTP error " + std::to_string(status);
  }
}

// Splits "host", "host:port", "[v6]" or "[v6]:port"; the port is empty when none is given.
bool SplitHostPort(const std::string& text, std::string* host, std::string* port) {
  // "[::1]:8080" gives host "::1" and port "8080"; "[::1]" gives the same host and an empty port.
  // After the bracket only a colon may follow.
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return false;
    *host = text.substr(1, close - 1);
    if (close + 1 == text.size()) {
      port->clear();
      return true;
    }
    if (text[close + 1] != ':') return false;
    *port = text.substr(close + 2);
    return true;
  }
  size_t colon = text.find(':');
  // A second colon outside brackets, as in a bare "::1", cannot be told from a port separator, so
  // the text is refused. The port is not checked to be a number; AcceptsCaller compares it as
  // text.
  if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) return false;
  *host = text.substr(0, colon);
  *port = colon == std::string::npos ? "" : text.substr(colon + 1);
  return true;
}

bool IsLoopbackName(std::string name) {
  // Lower case and the removal of one trailing dot make "LOCALHOST." count as well. The cast to
  // unsigned char is needed because tolower is undefined for most negative values.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost" || name == "::1") return true;
  in_addr address{};
  return inet_pton(AF_INET, name.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// The methods whose bodies the HTTP library reads before routing.
bool ExpectsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

HttpFront::HttpFront(HostLog& log, PluginHost& host, CoreService& core, EventStream& events)
    : log_(log), host_(host), core_(core), events_(events) {}

// Stops and joins the server thread; destroying a std::thread that is still joinable would end the
// program.
HttpFront::~HttpFront() { Stop(); }

bool HttpFront::Start(const HttpOptions& options, std::string* error) {
  options_ = options;
  // Written once, so the host's routes have to be known before Start; later changes to them would
  // not show in /openapi.json.
  openapi_ = WriteOpenApi(host_.api(), host_.routes(),
                          host_.plugin_name().empty() ? "plugin" : host_.plugin_name(),
                          host_.plugin_version());
  server_ = std::make_unique<httplib::Server>();
  // The library takes ownership of the queue returned here and deletes it.
  server_->new_task_queue = [] { return new GrowingTaskQueue(kMaxWorkers); };
  server_->set_payload_max_length(options.max_body);
  // An idle kept-alive connection holds a worker, so it is closed after 5 seconds without another
  // request.
  server_->set_keep_alive_timeout(5);
  // Headers and body go out in separate writes; without this each answer waits for a
  // delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  // The library's default is SO_REUSEPORT, with which a second host (or any program of the
  // same user) listens on the same port beside this one and takes a share of its connections.
  // SO_REUSEADDR alone keeps the port this host's while still letting the next run take it at
  // once, while connections this one closed wait out TIME_WAIT.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  auto dispatch = [this](const httplib::Request& request, httplib::Response& response) {
    Dispatch(request, response);
  };
  // A request with neither Content-Length nor Transfer-Encoding has an empty body (RFC 9112
  // section 6.3); the library would wait for the connection's end to read one, and answer 400
  // when its read times out. Such requests are served before it reads.
  server_->set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        // Unhandled lets the library read the body and route as usual. The remaining requests go
        // to Dispatch from here with an empty request.body, and Handled keeps the library from
        // routing them a second time.
        if (!ExpectsBody(request.method) || request.has_header("Content-Length") ||
            request.has_header("Transfer-Encoding")) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        Dispatch(request, response);
        return httplib::Server::HandlerResponse::Handled;
      });
  // One broad pattern per method is enough, since Dispatch does the routing itself. The library
  // sends HEAD through the GET handlers.
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
  server_->Put(".*", dispatch);
  server_->Patch(".*", dispatch);
  server_->Delete(".*", dispatch);
  server_->Options(".*", dispatch);
  // Answers that the library makes itself (oversized body, bad request line) get the same
  // JSON error form as everything else.
  server_->set_error_handler([](const httplib::Request&, httplib::Response& response) {
    // The library calls this for error statuses set by the handlers too; an answer that already
    // has a body keeps it.
    if (response.body.empty()) {
      SendError(response, response.status, ReasonText(response.status));
    }
  });
  // An exception that leaves a handler becomes a 500 with a fixed text for that request, and the
  // server goes on.
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        SendError(response, 500, "Internal error of the development host");
      });
  // Binding happens on the calling thread, so a failure reaches the caller through error before a
  // server thread exists. Port 0 lets the system choose; port_ keeps the real number, which the
  // Origin check and the log line need.
  if (options.port == 0) {
    port_ = server_->bind_to_any_port(options.address);
    if (port_ <= 0) {
      *error = "cannot listen on " + options.address;
      return false;
    }
  } else {
    if (!server_->bind_to_port(options.address, options.port)) {
      *error = "cannot listen on " + options.address + ":" + std::to_string(options.port);
      return false;
    }
    port_ = options.port;
  }
  // The future becomes ready once listen_after_bind has returned, and Stop waits on it. The lambda
  // is mutable because set_value changes the promise it owns.
  std::promise<void> done;
  listening_done_ = done.get_future();
  thread_ = std::thread([this, done = std::move(done)]() mutable {
    server_->listen_after_bind();
    done.set_value();
  });
  log_.Write(0, "devhost", "listening on http://" + options.address + ":" + std::to_string(port_));
  if (!IsLoopbackName(options.address)) {
    log_.Write(1, "devhost",
               "listening on " + options.address +
                   ", which is not loopback: the API, the core's credentials included, is "
                   "reachable from the network");
  }
  return true;
}

void HttpFront::Stop() {
  // server_ is null before Start and after a completed Stop, so a repeated call returns here.
  // After a failed bind there is a server but no thread, and the join is skipped.
  if (!server_) return;
  events_.Close();  // ends the event streams, which hold server threads
  // The server ignores a stop that comes before its accept loop has begun, so the stop is
  // repeated until the loop has returned.
  if (thread_.joinable()) {
    // Each round asks for a stop and waits up to 20 ms for the loop to end. The server may be
    // destroyed only after the join, since the thread uses it until then.
    do {
      server_->stop();
    } while (listening_done_.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
    thread_.join();
  }
  server_.reset();
}

bool HttpFront::IsServedHost(const std::string& host) const {
  // Loopback names pass whatever address is listened on; the listen address itself has to match as
  // exact text.
  return IsLoopbackName(host) || host == options_.address;
}

bool HttpFront::AcceptsCaller(const httplib::Request& request, std::string* refusal) const {
  // A web page can make the user's browser send requests here, also under a host name of
  // its own that resolves to loopback (DNS rebinding); only the names of this machine and
  // the console's own origin are served.
  std::string host, port;
  const std::string host_header = request.get_header_value("Host");
  // The port in Host is split off but not compared. A request without a Host header goes on to the
  // Origin check.
  if (!host_header.empty() && (!SplitHostPort(host_header, &host, &port) || !IsServedHost(host))) {
    *refusal = "Host '" + host_header + "' is not served here";
    return false;
  }
  // Clients other than browsers usually send no Origin; for them the Host check alone decides.
  if (!request.has_header("Origin")) return true;
  const std::string origin = request.get_header_value("Origin");
  static const std::string kScheme = "http://";
  if (origin.compare(0, kScheme.size(), kScheme) == 0 &&
      SplitHostPort(origin.substr(kScheme.size()), &host, &port) && IsServedHost(host) &&
      port == std::to_string(port_)) {
    return true;
  }
  *refusal = "Requests from origin '" + origin + "' are not served";
  return false;
}

void HttpFront::Dispatch(const httplib::Request& request, httplib::Response& response) {
  std::string refusal;
  // Comes ahead of all routing, so a refused request touches neither the core nor the plugin.
  if (!AcceptsCaller(request, &refusal)) {
    SendError(response, 403, refusal);
    return;
  }
  // Route on the target as sent: the plugin decodes its own path captures.
  const std::string& target = request.target.empty() ? request.path : request.target;
  // "/a%2Fb?x=1" gives the path "/a%2Fb" and the query "x=1". In a decoded path the %2F would be a
  // slash and turn one segment into two.
  size_t question = target.find('?');
  std::string raw_path = target.substr(0, question);
  std::string raw_query = question == std::string::npos ? "" : target.substr(question + 1);
  // Checked once for the whole target, so a malformed escape gives 400 whichever route it was
  // meant for.
  if (!HasValidEscapes(raw_path) || !HasValidEscapes(raw_query)) {
    SendError(response, 400, "Invalid percent escape in request target");
    return;
  }
  if (raw_path == "/openapi.json") {
    if (request.method != "GET" && request.method != "HEAD") {
      response.set_header("Allow", "GET");
      SendError(response, 405, "Method " + request.method + " not allowed for /openapi.json");
      return;
    }
    response.set_content(openapi_, "application/json");
    return;
  }
  if (StartsWithSegment(raw_path, kCorePrefix)) {
    ServeCore(request, raw_path, response);
    return;
  }
  if (StartsWithSegment(raw_path, kDevhostPrefix)) {
    ServeDevhost(request, raw_path, response);
    return;
  }
  // True means that an answer was written, an error included; only paths that are not the
  // console's go on to the plugin.
  if (ServeConsole(request, raw_path, response)) return;
  ServeEndpoint(request, raw_path, raw_query, response);
}

bool HttpFront::ServeConsole(const httplib::Request& request, const std::string& raw_path,
                             httplib::Response& response) {
  ConsoleFiles::File file;
  switch (ConsoleFiles(options_.console_folder).Find(raw_path, &file)) {
    case ConsoleFiles::Lookup::kNotConsole:
      return false;
    case ConsoleFiles::Lookup::kMissing:
      SendError(response, 404,
                "The console's files are not in '" + options_.console_folder + "' (see --console)");
      return true;
    case ConsoleFiles::Lookup::kFound:
      break;
  }
  // The method is checked after the lookup, so a POST to a path that is not the console's still
  // reaches the plugin's routes.
  if (request.method != "GET" && request.method != "HEAD") {
    response.set_header("Allow", "GET, HEAD");
    SendError(response, 405, "Method " + request.method + " not allowed for " + raw_path);
    return true;
  }
  // The console loads nothing from elsewhere and runs no inline script; no other page may
  // frame it.
  response.set_header("Content-Security-Policy",
                      "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
  response.set_header("X-Content-Type-Options", "nosniff");
  // no-cache lets the browser keep a copy but makes it ask again before using it, so a changed
  // file is not hidden by an old copy.
  response.set_header("Cache-Control", "no-cache");
  response.set_content(file.content, file.content_type);
  return true;
}

void HttpFront::ServeEndpoint(const httplib::Request& request, const std::string& raw_path,
                              const std::string& raw_query, httplib::Response& response) {
  // HEAD is a GET whose body is not sent (the HTTP server leaves it out).
  const std::string method = request.method == "HEAD" ? std::string("GET") : request.method;
  RouteTable::Lookup lookup = host_.routes().Find(method, raw_path);
  if (lookup.route == nullptr) {
    // A known path with another method gives 405, an unknown path 404. If the lookup allows GET
    // and then POST, the header reads "GET, HEAD, POST"; HEAD is added because it is served as
    // GET.
    if (lookup.path_known) {
      std::string allowed;
      for (const std::string& each : lookup.allowed) {
        allowed += (allowed.empty() ? "" : ", ") + each;
        if (each == "GET") allowed += ", HEAD";
      }
      response.set_header("Allow", allowed);
      SendError(response, 405,
                "Method " + request.method + " not allowed for " + raw_path +
                    " (allowed: " + allowed + ")");
    } else {
      SendError(response, 404, "No endpoint for " + request.method + " " + raw_path);
    }
    return;
  }
  EndpointCall call;
  call.method = method;
  call.path = raw_path;
  auto query = ParseQuery(raw_query);
  if (!query) {
    SendError(response, 400, "Invalid percent escape in query");
    return;
  }
  call.query = std::move(*query);
  for (const auto& [name, value] : request.headers) {
    // The library itself puts these four entries about the connection among the headers, so they
    // are not passed on as request headers.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    call.headers.emplace_back(name, value);
  }
  // With an empty body the type is not examined, and the body fields of the call keep their
  // defaults even if a Content-Type header was sent.
  if (!request.body.empty()) {
    call.content_type = request.get_header_value("Content-Type");
    BodyFormat format = ClassifyContentType(call.content_type);
    if (format == BodyFormat::kUnsupported) {
      SendError(response, 415,
                "Unsupported body content type '" + call.content_type +
                    "' (use application/json, application/x-msgpack or application/x-yaml)");
      return;
    }
    // CheckBody yields a message only when the body is refused. The check does not convert
    // anything: the call carries the bytes as received.
    if (auto error = CheckBody(format, request.body)) {
      SendError(response, 400, *error);
      return;
    }
    call.has_body = true;
    call.body = request.body;
  }
  // lookup.route is not null here, since both kinds of miss returned above. The call is moved from
  // and must not be used afterwards.
  Send(response, host_.Invoke(*lookup.route, std::move(call), options_.call_timeout));
}

void HttpFront::ServeCore(const httplib::Request& request, const std::string& raw_path,
                          httplib::Response& response) {
  // "/core/a/b" leaves "/a/b". "/core" and "/core/" name no resource and answer with the list of
  // paths.
  std::string encoded = raw_path.substr(std::strlen(kCorePrefix));
  if (encoded.empty() || encoded == "/") {
    if (request.method != "GET") {
      SendError(response, 405, "Method " + request.method + " not allowed for /core");
      return;
    }
    rapidjson::Document list;
    list.SetArray();
    for (const std::string& path : core_.store().Paths()) {
      // The path is copied into the list's allocator, so the list does not depend on the strings
      // it was built from.
      list.PushBack(rapidjson::Value(path.c_str(), list.GetAllocator()), list.GetAllocator());
    }
    response.set_content(JsonText(list), "application/json");
    return;
  }
  // The core gets a decoded path, whereas plugin endpoints are looked up by the encoded one.
  auto path = PercentDecode(encoded, false);
  if (!path) {
    SendError(response, 400, "Invalid percent escape in request target");
    return;
  }
  rapidjson::Document body;
  if (!ReadJsonBody(request, response, &body)) return;
  // Tests the raw text, not the parsed value: a body of "null" is not empty and passes.
  if ((request.method == "PUT" || request.method == "PATCH") && request.body.empty()) {
    SendError(response, 400, request.method + " of a core resource needs a JSON body");
    return;
  }
  // A null pointer tells the core that no body came, which keeps an absent body apart from one
  // that is JSON null.
  CoreReply reply = core_.Handle(request.method, *path, request.body.empty() ? nullptr : &body);
  if (reply.status >= 400) {
    SendError(response, reply.status, reply.error);
    return;
  }
  // A reply without a value keeps HttpAnswer's own default body; with status 204, Send leaves that
  // out.
  HttpAnswer answer;
  answer.status = reply.status;
  if (reply.value) answer.body = JsonText(*reply.value);
  Send(response, answer);
}

void HttpFront::ServeDevhost(const httplib::Request& request, const std::string& raw_path,
                             httplib::Response& response) {
  static const std::string kEventsPrefix = "/devhost/events/";
  if (raw_path == "/devhost/events") {
    if (request.method != "GET") {
      response.set_header("Allow", "GET");
      SendError(response, 405, "Method " + request.method + " not allowed for /devhost/events");
      return;
    }
    ServeEventStream(response);
    return;
  }
  if (raw_path.rfind(kEventsPrefix, 0) == 0 && raw_path.size() > kEventsPrefix.size()) {
    if (request.method != "POST") {
      response.set_header("Allow", "POST");
      SendError(response, 405, "Events are sent with POST");
      return;
    }
    auto name = PercentDecode(raw_path.substr(kEventsPrefix.size()), false);
    if (!name) {
      SendError(response, 400, "Invalid percent escape in request target");
      return;
    }
    auto payload = std::make_shared<rapidjson::Document>();
    if (!ReadJsonBody(request, response, payload.get())) return;
    size_t delivered = host_.DeliverEvent(*name, payload);
    rapidjson::Document answer;
    answer.SetObject();
    answer.AddMember("delivered", static_cast<uint64_t>(delivered), answer.GetAllocator());
    response.status = 202;
    response.set_content(JsonText(answer), "application/json");
    return;
  }
  if (raw_path == "/devhost/timing") {
    // Read with GET; DELETE starts the figures anew, so that a scenario times only itself.
    if (request.method == "DELETE") {
      host_.clock().Reset();
      response.status = 204;
      return;
    }
    if (request.method != "GET") {
      response.set_header("Allow", "GET, DELETE");
      SendError(response, 405, "Method " + request.method + " not allowed for /devhost/timing");
      return;
    }
    response.set_content(host_.clock().ReportJson(), "application/json");
    return;
  }
  if (raw_path == "/devhost/status") {
    if (request.method != "GET") {
      response.set_header("Allow", "GET");
      SendError(response, 405, "Method " + request.method + " not allowed for /devhost/status");
      return;
    }
    rapidjson::Document status;
    auto& a = status.GetAllocator();
    status.SetObject();
    status.AddMember("plugin", rapidjson::Value(host_.plugin_name().c_str(), a), a);
    status.AddMember("version", rapidjson::Value(host_.plugin_version().c_str(), a), a);
    status.AddMember("running", host_.running(), a);
    status.AddMember("subscriptions", static_cast<uint64_t>(host_.subscription_count()), a);
    status.AddMember("eventsSent", host_.events_sent(), a);
    rapidjson::Value waits(rapidjson::kArrayType);
    for (const std::string& label : host_.open_waits()) {
      waits.PushBack(rapidjson::Value(label.c_str(), a), a);
    }
    status.AddMember("waits", waits, a);
    rapidjson::Value counters(rapidjson::kObjectType);
    for (const auto& [name, count] : core_.Counters()) {
      counters.AddMember(rapidjson::Value(name.c_str(), a), rapidjson::Value().SetUint64(count), a);
    }
    status.AddMember("counters", counters, a);
    MemoryStats memory{};
    if (host_.ReadMemoryStats(&memory)) {
      rapidjson::Value stats(rapidjson::kObjectType);
      stats.AddMember("peakLiveBytes", memory.peakLiveBytes, a);
      stats.AddMember("peakLiveAllocations", memory.peakLiveAllocations, a);
      stats.AddMember("bytesAllocated", memory.bytesAllocated, a);
      stats.AddMember("allocations", memory.allocations, a);
      stats.AddMember("bytesFreed", memory.bytesFreed, a);
      stats.AddMember("frees", memory.frees, a);
      status.AddMember("memory", stats, a);
    }
    response.set_content(JsonText(status), "application/json");
    return;
  }
  SendError(response, 404, "No endpoint for " + request.method + " " + raw_path);
}

void HttpFront::ServeEventStream(httplib::Response& response) {
  // The listener is registered before the answer begins, so events published from here on can
  // queue for it. The last callback below removes it when the stream ends, whether or not it ended
  // well.
  uint64_t id = events_.AddListener();
  // The callbacks run after this function has returned, so they hold the stream's address and the
  // id by value. The EventStream has to outlive the server's workers.
  EventStream* events = &events_;
  response.set_header("Cache-Control", "no-cache");
  response.set_chunked_content_provider(
      "text/event-stream",
      [events, id](size_t, httplib::DataSink& sink) {
        std::vector<std::string> lines;
        // Waits at most a second at a time. On a quiet stream the keep-alive write is what shows
        // that the client has gone: a failed write returns false and ends the stream.
        switch (events->Next(id, std::chrono::milliseconds(1000), &lines)) {
          case EventStream::Wait::kClosed:
            // done() finishes the chunked body properly, and true keeps the library from treating
            // the close as a failure.
            sink.done();
            return true;
          case EventStream::Wait::kTimeout: {
            // In the event stream format a line that starts with a colon is a comment, which
            // clients ignore.
            static const std::string kKeepAlive = ": keep-alive\n\n";
            return sink.write(kKeepAlive.data(), kKeepAlive.size());
          }
          case EventStream::Wait::kLine: {
            // The events that queued up meanwhile go in one write, not one each.
            std::string frames;
            // Each line becomes a frame closed by a blank line, which is how the client tells two
            // events apart. A line break inside a line would split its frame; the JSON writer in
            // PublishToStream escapes those.
            for (const std::string& line : lines) {
              frames += "data: ";
              frames += line;
              frames += "\n\n";
            }
            return sink.write(frames.data(), frames.size());
          }
        }
        // Each case above returns; a result that none of them handles ends the stream.
        return false;
      },
      [events, id](bool) { events->RemoveListener(id); });
}

}  // namespace arx::devhost
