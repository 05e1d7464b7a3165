/*
 * Moves one plugin through a single pass of states and turns HTTP calls into native endpoint
 * calls. Load and Initialize lead from kEmpty over kCreated to kRunning, and Shutdown ends at
 * kShutDown; Attach and Detach are the short way for code without a library. No path leads back to
 * kEmpty, so a host serves one plugin or attachment in its life. A request enters at Invoke,
 * RunEndpoint builds the native request and reads the response on the plugin thread, and Render
 * writes the remaining JSON on the caller's. The atomic state_ ties these together: queued calls
 * test it again just before they enter the plugin.
 */
#include "devhost/plugin_host.h"

#include <cstdlib>
#include <cstring>
#include <future>

#include "devhost/native_value_json.h"

namespace arx::devhost {
namespace {

// A streamed answer larger than this is cut off with an error.
constexpr size_t kMaxStreamBytes = 64u << 20;
const char kEmptyText[] = "";

// A null text becomes an empty string, so a header with a null name is dropped by the empty-name
// test in RunEndpoint.
std::string HeaderValue(const NativeHeader& header, bool name) {
  const char* text = name ? header.name : header.value;
  return text == nullptr ? std::string() : std::string(text);
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

HttpAnswer ErrorAnswer(int status, const std::string& message) {
  rapidjson::Document body;
  body.SetObject();
  body.AddMember("httpStatus", status, body.GetAllocator());
  // Passing the allocator makes rapidjson copy the text into the document. The copy ends at the
  // first zero byte, because only c_str() is handed over.
  body.AddMember("message", rapidjson::Value(message.c_str(), body.GetAllocator()),
                 body.GetAllocator());
  HttpAnswer answer;
  answer.status = status;
  answer.body = JsonText(body);
  return answer;
}

// boundary_ receives thread_ before that member is constructed, since it is declared later. During
// its own construction boundary_ may keep the reference but not use it.
PluginHost::PluginHost(HostLog& log, CoreService& core, EventStream& events)
    : log_(log), core_(core), boundary_(log, core, events, thread_) {
  boundary_.SetCallClock(&clock_);
  core_.SetChangeListener(
      [this](const ResourceChange& change) { boundary_.OnResourceChange(change); });
}

// Shutdown acts on a loaded plugin and Detach on an attached one, so at most one of them does
// anything. The thread must stop last: after Stop, RunAndWait returns without running its task,
// and the plugin's shutdown would never be called. The listener captures this, so it is removed
// before the members go.
PluginHost::~PluginHost() {
  Shutdown();
  Detach();
  core_.SetChangeListener(nullptr);
  thread_.Stop();
}

// Load puts the core's version into these fields before Create, so the text shows whatever they
// hold after Create returned.
std::string PluginHost::plugin_version() const {
  return std::to_string(registration_.apiMajor) + "." + std::to_string(registration_.apiMinor) +
         "." + std::to_string(registration_.apiPatch);
}

// The exchange lets one of several racing callers win; the others get null. After Detach the state
// is kShutDown, so a second Attach gets null as well.
HostContext* PluginHost::Attach() {
  State empty = State::kEmpty;
  if (!state_.compare_exchange_strong(empty, State::kAttached)) return nullptr;
  boundary_.SetLive(true);
  return boundary_.context();
}

void PluginHost::Detach() {
  State attached = State::kAttached;
  if (!state_.compare_exchange_strong(attached, State::kShutDown)) return;
  boundary_.SetLive(false);
  boundary_.Reset();
}

// On failure the state stays kEmpty, so another Load may follow. error must point to a string, as
// the failure paths write through it.
bool PluginHost::Load(const std::string& library_path, std::string* error, CoreVersion core) {
  if (state_.load() != State::kEmpty) {
    *error = "a plugin is already loaded";
    return false;
  }
  library_ = PluginLibrary::Open(library_path, error);
  if (!library_) return false;
  // Clears what an earlier failed Load may have left, so that the callbacks test below judges this
  // library alone.
  registration_ = PluginRegistration{};
  registration_.apiMajor = core.major;
  registration_.apiMinor = core.minor;
  registration_.apiPatch = core.patch;
  CreateFunction create = library_->create();
  thread_.RunAndWait([&] {
    CallClock::Entry timed(clock_, "Create");
    create(&registration_);
  });
  // Create's success is read from the record: without a callback table holding both initialize and
  // shutdown, the later calls would go through null pointers.
  if (registration_.callbacks == nullptr || registration_.callbacks->initialize == nullptr ||
      registration_.callbacks->shutdown == nullptr) {
    *error = "plugin '" + library_path + "' did not register with core " +
             std::to_string(core.major) + "." + std::to_string(core.minor) + "." +
             std::to_string(core.patch) + " (see its log)";
    return false;
  }
  get_memory_stats_ = registration_.callbacks->getMemoryStats;
  plugin_name_ = registration_.name == nullptr ? "plugin" : registration_.name;
  boundary_.SetLogSource(plugin_name_);
  // The routes keep pointers to the plugin's endpoint entries, so they are usable only as long as
  // those entries exist. A null api gives an empty table.
  routes_ = RouteTable(registration_.api);
  // A template that cannot be parsed costs the plugin that endpoint, not the load.
  for (const std::string& refusal : routes_.refused()) {
    log_.Write(2, "devhost", "not serving endpoint " + refusal);
  }
  // Set once name and routes are filled in, since Initialize goes by this state.
  state_ = State::kCreated;
  const ApiDescription* api = registration_.api;
  log_.Write(0, "devhost",
             "loaded plugin '" + plugin_name_ + "' " + plugin_version() + " from " + library_path +
                 ": " + std::to_string(api ? api->endpointCount : 0) + " endpoints, " +
                 std::to_string(api ? api->typeCount : 0) + " types, " +
                 std::to_string(api ? api->eventCount : 0) + " events");
  return true;
}

bool PluginHost::ReadMemoryStats(MemoryStats* out) const {
  auto read = get_memory_stats_.load();
  if (read == nullptr) return false;
  // The counters are atomics that the plugin updates from any thread, so no plugin thread hop.
  read(nullptr, out);
  return true;
}

bool PluginHost::Initialize(std::string* error) {
  if (state_.load() != State::kCreated) {
    *error = "no plugin is waiting to be initialized";
    return false;
  }
  // State and boundary are switched before the call, because the plugin receives the host context
  // in initialize and may use it there already.
  state_ = State::kRunning;
  boundary_.SetLive(true);
  // Stays 0 when the plugin thread has stopped and RunAndWait skips the task, which then counts as
  // a failed start.
  uint8_t started = 0;
  thread_.RunAndWait([&] {
    CallClock::Entry timed(clock_, "initialize");
    started = registration_.callbacks->initialize(registration_.context, boundary_.context());
  });
  if (!started) {
    *error = "plugin '" + plugin_name_ + "' failed to start (initialize returned 0)";
    return false;
  }
  log_.Write(0, "devhost", "plugin '" + plugin_name_ + "' initialized");
  return true;
}

// Also covers a plugin that was created but never initialized. Setting kShuttingDown before the
// hand-over makes calls still queued ahead of the shutdown task answer 503 instead of entering the
// plugin.
void PluginHost::Shutdown() {
  State state = state_.load();
  if (state != State::kCreated && state != State::kRunning) return;
  state_ = State::kShuttingDown;
  log_.Write(0, "devhost", "shutting down plugin '" + plugin_name_ + "'");
  // Timers the plugin set while it shut down must not fire into the freed
  // plugin: the boundary goes dead on the plugin thread, before that thread
  // can pick up another timer.
  thread_.RunAndWait([this] {
    {
      CallClock::Entry timed(clock_, "shutdown");
      registration_.callbacks->shutdown(registration_.context);
    }
    boundary_.SetLive(false);
  });
  state_ = State::kShutDown;
  // Repeated for the case that the thread had stopped and the task above did not run.
  boundary_.SetLive(false);
  boundary_.Reset();
  log_.Write(0, "devhost", "plugin '" + plugin_name_ + "' shut down");
}

HttpAnswer PluginHost::Invoke(const EndpointRoute& route, EndpointCall call,
                              std::chrono::milliseconds timeout) {
  // Owns the call because the native request points into its strings: after a 504 the caller is
  // gone while the plugin may still be reading them. The entry is kept instead of the route, whose
  // reference need not outlive Invoke.
  struct Pending {
    EndpointCall call;
    const EndpointEntry* entry;
    std::promise<std::unique_ptr<Outcome>> outcome;
  };
  // An idle plugin takes the call on this thread: no hand-over to the plugin thread and back.
  std::unique_ptr<Outcome> here;
  PluginThread::Task direct = [&] {
    // Tested while this thread counts as the plugin thread. A shutdown from another thread has to
    // queue behind it, so the plugin cannot be shut down between the test and the end of the call.
    if (state_.load() == State::kRunning) here = RunEndpoint(route.entry, call);
  };
  if (thread_.TryRunHere(direct)) {
    // TryRunHere returns true once the task ran, even if the task found the plugin not running;
    // the empty pointer tells the two apart.
    if (!here) return ErrorAnswer(503, "The plugin is not running");
    return Render(*here);
  }
  // Shared, so that an answer that comes after the caller gave up has somewhere to go.
  auto pending = std::make_shared<Pending>(Pending{std::move(call), route.entry, {}});
  std::future<std::unique_ptr<Outcome>> outcome = pending->outcome.get_future();
  thread_.Post([this, pending] {
    if (state_.load() != State::kRunning) {
      auto refused = std::make_unique<Outcome>();
      refused->answer = ErrorAnswer(503, "The plugin is not running");
      pending->outcome.set_value(std::move(refused));
      return;
    }
    pending->outcome.set_value(RunEndpoint(pending->entry, pending->call));
  });
  // The timeout covers waiting in the queue as well as the handler. Giving up does not cancel the
  // call: the plugin thread still runs it, and its result goes away with Pending.
  if (outcome.wait_for(timeout) != std::future_status::ready) {
    return ErrorAnswer(
        504, "The plugin did not answer within " + std::to_string(timeout.count()) + " ms");
  }
  try {
    std::unique_ptr<Outcome> done = outcome.get();
    return Render(*done);
  } catch (const std::future_error&) {
    // The plugin thread stopped before it took the call.
    return ErrorAnswer(503, "The plugin is not running");
  }
}

PluginHost::Outcome::~Outcome() {
  if (response.free == nullptr) return;
  // clock is set only when timing was enabled as the endpoint ran; without it the release goes
  // untimed.
  if (clock == nullptr) {
    response.free(&response);
    return;
  }
  CallClock::Entry timed(*clock, label);
  response.free(&response);
}

// Moves the answer out, so it can be called once per outcome. The value belongs to
// outcome.response, which must stay unreleased until the JSON is written. A value that cannot be
// written replaces the whole answer with a 502, even for a 204, whose body would have been
// discarded.
HttpAnswer PluginHost::Render(Outcome& outcome) {
  if (!outcome.render) return std::move(outcome.answer);
  std::string body;
  std::string error;
  if (!WriteNativeJson(outcome.response.value, &body, &error)) {
    return ErrorAnswer(502, "The plugin's answer cannot be rendered as JSON: " + error);
  }
  if (outcome.keep_body) outcome.answer.body = std::move(body);
  return std::move(outcome.answer);
}

std::unique_ptr<PluginHost::Outcome> PluginHost::RunEndpoint(const EndpointEntry* entry,
                                                             const EndpointCall& call) {
  // Request, arguments and headers are views into call and these vectors, without copies. They
  // live until this function returns, so they also outlast the stream reads below.
  std::vector<NativeArgument> arguments(call.query.size());
  for (size_t i = 0; i < call.query.size(); ++i) {
    arguments[i].name = call.query[i].first.c_str();
    arguments[i].value.kind = kNativeStringBorrowed;
    arguments[i].value.u.str.data = const_cast<char*>(call.query[i].second.c_str());
    // The explicit length carries zero bytes: a value of x, zero, y arrives with length 3. The
    // name has no length and ends at its first zero byte.
    arguments[i].value.u.str.length = static_cast<uint32_t>(call.query[i].second.size());
  }
  std::vector<NativeHeader> headers(call.headers.size());
  for (size_t i = 0; i < call.headers.size(); ++i) {
    headers[i] = {call.headers[i].first.c_str(), call.headers[i].second.c_str()};
  }
  NativeRequest request{};
  request.method = MethodNumber(call.method);
  request.path = call.path.c_str();
  request.arguments = arguments.empty() ? nullptr : arguments.data();
  request.argumentCount = static_cast<uint32_t>(arguments.size());
  request.endpointContext = entry->context;
  request.headers = headers.empty() ? nullptr : headers.data();
  request.headerCount = static_cast<uint32_t>(headers.size());
  // An empty body still gets a non-null pointer with length 0, while a request without a body
  // leaves these fields zeroed.
  if (call.has_body) {
    // std::string keeps a zero byte after its data, which text bodies need.
    request.contentType = call.content_type.c_str();
    request.body = reinterpret_cast<const uint8_t*>(call.body.c_str());
    request.bodyLength = static_cast<uint32_t>(call.body.size());
  }
  // MethodNumber compares exactly, so "GET" travels as a number, while "PURGE" or lower-case "get"
  // counts as other and needs its text here.
  request.methodName = request.method == kNativeMethodOther ? call.method.c_str() : kEmptyText;

  auto outcome = std::make_unique<Outcome>();
  NativeResponse& response = outcome->response;
  if (clock_.enabled()) {
    std::string label = MethodText(entry->method, entry->methodText) + " " +
                        (entry->pathTemplate ? entry->pathTemplate : "");
    {
      CallClock::Entry timed(clock_, label);
      entry->invoke(&response, &request);
    }
    outcome->clock = &clock_;
    // A call labelled "GET /items" has its later release timed as "GET /items (release)".
    outcome->label = label + " (release)";
  } else {
    entry->invoke(&response, &request);
  }

  HttpAnswer answer;
  bool has_error = response.hasError != 0 || response.error != nullptr;
  // Copied now, because the plugin's text need not survive response.free.
  std::string error = response.error == nullptr ? std::string() : std::string(response.error);
  std::string stream_error;
  bool streamed = response.read != nullptr;
  if (streamed) {
    std::vector<char> buffer(4096);
    uint8_t more = 1;
    while (more) {
      // Reset on each turn: length goes in as the buffer's capacity and comes back as the number
      // of bytes read.
      uint32_t length = static_cast<uint32_t>(buffer.size());
      if (response.read(response.stream, buffer.data(), &length, &more) == 0) {
        stream_error = "Stream read error";
        break;
      }
      // Appended before more is tested again, so the last chunk counts. The minimum keeps a
      // reported length above 4096 from reading past the buffer.
      answer.body.append(buffer.data(), std::min<size_t>(length, buffer.size()));
      // Tested after appending: exactly 67108864 bytes pass, one more ends the stream, and the
      // body overshoots by at most one buffer.
      if (answer.body.size() > kMaxStreamBytes) {
        stream_error = "Streamed answer larger than " + std::to_string(kMaxStreamBytes) + " bytes";
        break;
      }
    }
    // Reached after a read error and after the size limit too, so a stream is closed however its
    // reading ended.
    if (response.close != nullptr) response.close(response.stream);
  }
  for (uint32_t i = 0; response.headers != nullptr && i < response.headerCount; ++i) {
    std::string name = HeaderValue(response.headers[i], true);
    std::string value = HeaderValue(response.headers[i], false);
    // Content-Type has a field of its own, where the last one wins. Content-Length and
    // Transfer-Encoding are dropped because the body is rebuilt here as JSON or collected chunks,
    // which the plugin's framing need not fit.
    if (EqualsIgnoringCase(name, "Content-Type")) {
      answer.content_type = value;
    } else if (!EqualsIgnoringCase(name, "Content-Length") &&
               !EqualsIgnoringCase(name, "Transfer-Encoding") && !name.empty()) {
      answer.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  // Status 0 means the plugin set none, and each kind of answer below fills in its own default.
  int status = static_cast<int>(response.status);
  if (!has_error && !streamed) {
    // The value goes to the caller's thread to be written; the response stays until then.
    if (status == 0) status = response.value.kind == kNativeEmpty ? 204 : 200;
    answer.status = status;
    outcome->answer = std::move(answer);
    outcome->render = true;
    // With status 0, an empty value gives 204 and no body, and any other value gives 200 with its
    // JSON. A 204 set by the plugin itself drops the body too.
    outcome->keep_body = status != 204;
    return outcome;
  }
  if (response.free != nullptr) {
    CallClock::Entry timed(clock_, outcome->label);
    response.free(&response);
  }

  // A broken stream outranks the plugin's own error, and the part already read is discarded.
  if (!stream_error.empty()) {
    outcome->answer = ErrorAnswer(502, stream_error);
  } else if (has_error) {
    // Status 0 with an error: the call never reached the handler (binding or decoding).
    int error_status = status == 0 ? 400 : status;
    outcome->answer = ErrorAnswer(error_status, error);
    // The plugin's headers are kept on an error, but its Content-Type is not, as the body is now
    // the host's JSON.
    outcome->answer.headers = std::move(answer.headers);
  } else {
    answer.status = status == 0 ? 200 : status;
    outcome->answer = std::move(answer);
  }
  return outcome;
}

size_t PluginHost::DeliverEvent(const std::string& name, JsonValuePtr payload) {
  return boundary_.DeliverEvent(name, std::move(payload));
}

}  // namespace arx::devhost
