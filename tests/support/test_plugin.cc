// A plugin library built from the runtime with a few endpoints of its own, so
// that tests can drive the router and the remoting client through a loaded
// library exactly as the host does.
#include <memory>
#include <string>

#include "binding/binding_property.h"
#include "plx/host_interface.h"
#include "runtime/app_module.h"
#include "runtime/event_xml_log_target.h"
#include "runtime/log.h"
#include "runtime/plugin_entry.h"
#include "runtime/remoting_client.h"
#include "runtime/router.h"

namespace {

using arx::binding::BindingProperty;
using arx::runtime::EndpointResult;
using arx::runtime::HttpMethod;
using arx::runtime::Router;

// Serves a fixed text in pieces as large as the caller's buffer allows. offset_ counts what has
// been handed out and never passes the end of text_, so the subtraction in Read cannot wrap.
class ChunkStream : public arx::runtime::ResponseStream {
 public:
  explicit ChunkStream(std::string text) : text_(std::move(text)) {}
  uint64_t length() const override { return text_.size(); }
  bool Read(char* buffer, uint32_t* length, bool* more) override {
    // On entry *length is the room in the buffer, on return the bytes written. With room for 8,
    // "streamed body" (13 bytes) goes out as 8 with more set, then 5 with more cleared.
    size_t n = std::min<size_t>(*length, text_.size() - offset_);
    // copy adds no terminator, so the reader must go by the length.
    text_.copy(buffer, n, offset_);
    offset_ += n;
    *length = static_cast<uint32_t>(n);
    *more = offset_ < text_.size();
    return true;
  }

 private:
  std::string text_;
  size_t offset_ = 0;
};

// RegisterApi ties each route to a member function, and most of these hand their argument straight
// back, so a test sees in the answer what the router made of the request. The others go through
// remoting(), the log or a stream. The object keeps no state of its own between calls.
class TestPlugin : public arx::runtime::AppModule {
 public:
  void RegisterApi() override {
    Router::Register(*this, HttpMethod::kGet, "/test/v1/friends/{id}/", this, &TestPlugin::Echo)
        .Path("id", "Friend id")
        .Description("Echoes the id.");
    // Registering the same function again changes nothing.
    Router::Register(*this, HttpMethod::kGet, "/test/v1/friends/{id}", this, &TestPlugin::Count)
        .Path("other");
    Router::Register(*this, HttpMethod::kGet, "/test/v1/files/{+path}", this, &TestPlugin::Echo)
        .Path("path");
    Router::Register(*this, HttpMethod::kGet, "/test/v1/numbers/{n}", this, &TestPlugin::Number)
        .Path("n");
    Router::Register(*this, HttpMethod::kPut, "/test/v1/flags/{flag}", this, &TestPlugin::Flag)
        .Path("flag");
    Router::Register(*this, HttpMethod::kPost, "/test/v1/items", this, &TestPlugin::Item)
        .Body("item", "Anything");
    Router::Register(*this, HttpMethod::kPost, "/test/v1/sum", this, &TestPlugin::Sum)
        .Argument("a")
        .Argument("b")
        .Optional();
    Router::Register(*this, HttpMethod::kGet, "/test/v1/deep/{list.2.name}", this,
                     &TestPlugin::Item)
        .Argument("list");
    // Captures that name no argument, or an element index that does not parse.
    Router::Register(*this, HttpMethod::kGet, "/test/v1/unknown/{nope}", this, &TestPlugin::Echo)
        .Path("id");
    // The index starts like a hex number, but 'g' is no hex digit.
    Router::Register(*this, HttpMethod::kGet, "/test/v1/bad/{list.0x1g}", this, &TestPlugin::Item)
        .Argument("list");
    // 2147483648 is 2^31, one more than a signed 32-bit integer can hold.
    Router::Register(*this, HttpMethod::kGet, "/test/v1/big/{list.2147483648}", this,
                     &TestPlugin::Item)
        .Argument("list");
    Router::Register(*this, HttpMethod::kGet, "/test/v1/query/{q}", this, &TestPlugin::Echo)
        .Query("q");
    Router::Register(*this, HttpMethod::kGet, "/test/v1/missing", this, &TestPlugin::Missing);
    Router::Register(*this, HttpMethod::kGet, "/test/v1/stream", this, &TestPlugin::Stream);
    Router::Register(*this, HttpMethod::kGet, "/test/v1/remote/{+path}", this, &TestPlugin::Remote)
        .Path("path");
    Router::Register(*this, HttpMethod::kPost, "/test/v1/publish/{+path}", this,
                     &TestPlugin::Publish)
        .Path("path");
    Router::Register(*this, HttpMethod::kPost, "/test/v1/lcds/{type}", this, &TestPlugin::Lcds)
        .Path("type");
    Router::Register(*this, HttpMethod::kPost, "/test/v1/log", this, &TestPlugin::WriteLog)
        .Argument("level")
        .Argument("categories")
        .Argument("message");
  }

  std::string Echo(std::string text) { return text; }
  int32_t Count(int32_t n) { return n; }
  int64_t Number(int32_t n) { return n; }
  bool Flag(bool flag) { return flag; }
  BindingProperty Item(BindingProperty item) { return item; }
  // Widens a before adding, so 2147483647 + 1 gives 2147483648 where a 32-bit sum would overflow.
  int64_t Sum(int32_t a, int32_t b) { return int64_t{a} + b; }
  EndpointResult Missing() { return EndpointResult::NotFound(); }
  EndpointResult Stream() {
    // The value stays empty because the body comes from the stream; the unusual status, its text
    // and the extra header let a test check that each of them reaches the client.
    EndpointResult r = EndpointResult::Value(BindingProperty(), 206);
    r.status_text = "Partial";
    r.headers.emplace("X-Test", "1");
    r.stream = std::make_unique<ChunkStream>("streamed body");
    return r;
  }
  // Reads a core resource and answers with its value or its failure.
  EndpointResult Remote(std::string path) {
    // The slash is added here, so the captured path is expected without a leading one. A failed
    // request keeps its own status and error text in the answer.
    auto outcome = remoting()->RequestAs<BindingProperty>(kNativeMethodGet, "/" + path);
    if (!outcome.ok) return EndpointResult::Error(outcome.status, outcome.error);
    return EndpointResult::Value(std::move(outcome.value));
  }
  // Sends an update event with the fixed resource {"name": "x"} for the given path. The answer is
  // true whatever becomes of the event, so a test has to observe the event itself.
  EndpointResult Publish(std::string path) {
    BindingProperty resource = BindingProperty::Structure();
    resource["name"].SetString("x");
    remoting()->PublishResourceEvent(arx::runtime::PluginResourceEventType::Update, "/" + path,
                                     resource);
    return EndpointResult::Value(BindingProperty::Bool(true));
  }
  // Writes one entry through the library's own log manager.
  bool WriteLog(int32_t level, int64_t categories, std::string message) {
    // The message is passed as an argument to "%s", so a percent sign in it is not read as a
    // format. The cast keeps the bit pattern of the categories: -1 sets all 64 bits.
    arx::runtime::Log(level, static_cast<uint64_t>(categories), "%s", message.c_str());
    return true;
  }
  EndpointResult Lcds(std::string type) {
    // The handler outlives this call, so it holds its own copy of type; it also uses this, so the
    // plugin must live as long as the subscription. Each body received is published again as a
    // create event under the route's own path, where a test can see it.
    remoting()->SubscribeLcds<std::string>(type, [this, type](const std::string& body) {
      remoting()->PublishResourceEvent(arx::runtime::PluginResourceEventType::Create,
                                       "/test/v1/lcds/" + type, body);
    });
    return EndpointResult::Value(BindingProperty::Bool(true));
  }
};

}  // namespace

extern "C" {

// C linkage keeps the plain name that dlsym looks up, and default visibility exports it even if
// the library is built with hidden symbols. Ownership of the new plugin passes to PluginEntry.
__attribute__((visibility("default"))) void Create(PluginRegistration* record) {
  arx::runtime::PluginEntry::Create(record, std::make_unique<TestPlugin>());
}

// Hands back what SetCallback returns, so the caller gets that result unchanged.
__attribute__((visibility("default"))) NativeEventXmlCallback RegisterNativeEventCallback(
    NativeEventXmlCallback callback) {
  return arx::runtime::EventXmlLogTarget::SetCallback(callback);
}

__attribute__((visibility("default"))) void EnableEventXMLLogTarget(void) {
  arx::runtime::EventXmlLogTarget::EnableOnce();
}

}  // extern "C"
