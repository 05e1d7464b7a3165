// A small plugin built from the host interface header alone: a handful of endpoints,
// types and events that exercise every host function, for testing the development host
// without the chat plugin.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "plx/host_interface.h"

namespace {

HostContext* g_host = nullptr;
// Guards g_events, g_released and the timer counter that Wait keeps on its stack. It is not
// recursive, so no host call that may run plugin code should be made while holding it.
std::mutex g_mutex;
std::vector<std::string> g_events;  // "name uri eventType" of every event received
bool g_released = false;            // set by the release endpoint while Wait yields

void Log(int level, const std::string& text) {
  // Does nothing while g_host is null, which is the case before Initialize and again after
  // Shutdown.
  if (g_host != nullptr) g_host->functions->log(g_host->functions, level, text.c_str());
}

char* Copy(const std::string& text) {
  // Allocated with malloc because Release and FreeResponse hand these pointers to std::free. The
  // extra byte holds the terminator, which the length set in Text does not count.
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

NativeValue Text(const std::string& text) {
  NativeValue v{};
  v.kind = kNativeStringOwned;
  v.u.str.data = Copy(text);
  v.u.str.length = static_cast<uint32_t>(text.size());
  return v;
}

NativeValue Signed(int64_t n) {
  NativeValue v{};
  v.kind = kNativeSigned;
  v.u.i64 = n;
  return v;
}

// Takes over what the member values point to: they are copied shallowly into the record, so the
// caller must not release them as well. Keys are copied and marked as owned, which is what makes
// Release free them.
NativeValue Record(std::vector<std::pair<std::string, NativeValue>> members) {
  NativeValue v{};
  v.kind = kNativeStructure;
  v.u.record.count = static_cast<uint32_t>(members.size());
  v.u.record.fields =
      static_cast<NativeField*>(std::calloc(members.size() + 1, sizeof(NativeField)));
  for (size_t i = 0; i < members.size(); ++i) {
    v.u.record.fields[i].key = Copy(members[i].first);
    v.u.record.fields[i].keyOwned = 1;
    v.u.record.fields[i].value = members[i].second;
  }
  return v;
}

NativeValue List(const std::vector<std::string>& texts) {
  NativeValue v{};
  v.kind = kNativeCollection;
  v.u.list.count = static_cast<uint32_t>(texts.size());
  v.u.list.items = static_cast<NativeValue*>(std::calloc(texts.size() + 1, sizeof(NativeValue)));
  for (size_t i = 0; i < texts.size(); ++i) v.u.list.items[i] = Text(texts[i]);
  return v;
}

// Frees a value and everything below it, depth first. Numbers, borrowed strings and unknown kinds
// reach the default branch, where nothing is freed.
void Release(NativeValue* v) {
  switch (v->kind) {
    case kNativeStringOwned:
      std::free(v->u.str.data);
      break;
    case kNativeBlobOwned:
      std::free(v->u.blob.data);
      break;
    case kNativeCollection:
      for (uint32_t i = 0; i < v->u.list.count; ++i) Release(&v->u.list.items[i]);
      std::free(v->u.list.items);
      break;
    case kNativeStructure:
      for (uint32_t i = 0; i < v->u.record.count; ++i) {
        if (v->u.record.fields[i].keyOwned) std::free(v->u.record.fields[i].key);
        Release(&v->u.record.fields[i].value);
      }
      std::free(v->u.record.fields);
      break;
    default:
      break;
  }
  // With pointers and counts zeroed, releasing the same value twice frees nothing the second time.
  std::memset(v, 0, sizeof(*v));
}

// Reached through the response's free pointer, so the side that allocated the memory also frees
// it. It does not call close, and the memset wipes that pointer, so a streamed response must be
// closed first.
void FreeResponse(NativeResponse* r) {
  Release(&r->value);
  std::free(r->error);
  std::free(r->statusText);
  for (uint32_t i = 0; i < r->headerCount; ++i) {
    std::free(const_cast<char*>(r->headers[i].name));
    std::free(const_cast<char*>(r->headers[i].value));
  }
  std::free(r->headers);
  std::memset(r, 0, sizeof(*r));
}

// Takes ownership of value. Error and header fields are left as they were, so the response has to
// arrive zeroed; otherwise FreeResponse would free stray pointers.
void Answer(NativeResponse* out, uint32_t status, NativeValue value) {
  out->free = &FreeResponse;
  out->value = value;
  out->status = status;
  // Goes through Copy because FreeResponse passes statusText to std::free, which must not be given
  // a literal.
  out->statusText = Copy("");
}

void Fail(NativeResponse* out, uint32_t status, const std::string& error) {
  out->free = &FreeResponse;
  out->error = Copy(error);
  out->hasError = 1;
  out->status = status;
  out->statusText = Copy("");
}

// Returns the first string argument with this name. A missing argument and one of another kind
// both give an empty string, so callers cannot tell them from an empty value.
std::string Argument(const NativeRequest* in, const char* name) {
  for (uint32_t i = 0; i < in->argumentCount; ++i) {
    const NativeArgument& a = in->arguments[i];
    if (a.name != nullptr && std::strcmp(a.name, name) == 0 &&
        (a.value.kind == kNativeStringBorrowed || a.value.kind == kNativeStringOwned)) {
      return std::string(a.value.u.str.data, a.value.u.str.length);
    }
  }
  return std::string();
}

std::string LastSegment(const char* path) {
  std::string p = path == nullptr ? "" : path;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
  // "/test/v1/items/7" gives "7"; a null path or one ending in a slash gives an empty string.
  return p.substr(p.rfind('/') + 1);
}

// Endpoints.

int Echo(NativeResponse* out, NativeRequest* in) {
  Answer(out, 0, Record({{"text", Text(Argument(in, "text"))}}));
  return 1;
}

int PostItem(NativeResponse* out, NativeRequest* in) {
  if (in->body == nullptr) {
    Fail(out, 0, "Expected value for argument 'item'.");
    return 1;
  }
  std::string body(reinterpret_cast<const char*>(in->body), in->bodyLength);
  // The "terminated" member reads the byte just past the counted body, index 5 for a 5-byte body,
  // so the host must provide at least bodyLength + 1 readable bytes.
  Answer(out, 201,
         Record({{"contentType", Text(in->contentType == nullptr ? "" : in->contentType)},
                 {"bodyLength", Signed(in->bodyLength)},
                 {"terminated", Signed(in->body[in->bodyLength] == 0 ? 1 : 0)},
                 {"body", Text(body)}}));
  return 1;
}

// Also serves the files endpoint, where only the last part of the path becomes the id:
// "/test/v1/files/a/b" answers "b". The id "missing" selects the error answer.
int GetItem(NativeResponse* out, NativeRequest* in) {
  std::string id = LastSegment(in->path);
  if (id == "missing") {
    Fail(out, 404, "Not found");
  } else {
    Answer(out, 0, Record({{"id", Text(id)}}));
  }
  return 1;
}

int DeleteItem(NativeResponse* out, NativeRequest* in) {
  Answer(out, 0, NativeValue{});
  return 1;
}

int ReadCore(NativeResponse* out, NativeRequest* in) {
  std::string path = Argument(in, "path");
  NativeRequest request{};
  request.method = kNativeMethodGet;
  // Borrows the buffer of the local string, which therefore has to stay alive and unchanged until
  // the request call returns.
  request.path = path.c_str();
  request.origin = g_host->pluginHandle;
  NativeResponse response{};
  g_host->functions->request(g_host->functions, &response, &request);
  // Fail copies the message, so it must run before response.free releases the error text.
  if (response.hasError) {
    Fail(out, response.status,
         std::string("Error response for GET ") + path + ": " + response.error);
  } else {
    Answer(out, 0, Record({{"status", Signed(response.status)}, {"value", response.value}}));
    // Record copied the value shallowly, so both responses point at the same memory for a moment.
    // Without this reset, response.free could release what the answer still uses.
    response.value = NativeValue{};  // moved into the answer
  }
  // Reached after success and failure alike; the pointer is checked because the response starts
  // out zeroed.
  if (response.free != nullptr) response.free(&response);
  return 1;
}

// A value no host can write as JSON: a member of a kind that does not exist.
int Broken(NativeResponse* out, NativeRequest* in) {
  NativeValue unknown{};
  // Release sends this kind to its default branch, so the answer can still be freed normally.
  unknown.kind = 42;
  Answer(out, 0, Record({{"bad", unknown}}));
  return 1;
}

int EventsSeen(NativeResponse* out, NativeRequest* in) {
  std::lock_guard lock(g_mutex);
  // List copies each string while the lock is held, so the answer shares no memory with g_events,
  // which later events may reallocate.
  Answer(out, 0, List(g_events));
  return 1;
}

}  // namespace

// For tests that look at the plugin after its API has stopped answering.
extern "C" __attribute__((visibility("default"))) size_t devhost_test_plugin_event_count() {
  // Uses only g_events and the mutex, not g_host, so it still works after Shutdown has cleared
  // that pointer.
  std::lock_guard lock(g_mutex);
  return g_events.size();
}

namespace {

// The user pointer is the address of fired in Wait's stack frame, changed under the same mutex
// that Wait takes to read it.
void OnTimer(void* user) {
  std::lock_guard lock(g_mutex);
  ++*static_cast<int*>(user);
}

// Waits for a timer of its own and for a call of the release endpoint, yielding to the
// host meanwhile: both can only happen inside the yields.
int Wait(NativeResponse* out, NativeRequest* in) {
  // The timer holds this address. The loop below cannot end before the first firing, so the
  // variable is still alive then.
  int fired = 0;
  HostFunctions* f = g_host->functions;
  {
    std::lock_guard lock(g_mutex);
    // Clears a release left over from an earlier call; otherwise this wait could end without a new
    // one.
    g_released = false;
  }
  f->setTimer(f, "test.wait", &OnTimer, &fired, 0.01, 0);
  f->beginWait(f, "Wait: yield", 0);
  int yields = 0;
  for (;;) {
    {
      // The lock covers only the check and is dropped before yield. OnTimer and the release
      // endpoint run inside the yield and take the same mutex, so holding it across the call would
      // deadlock.
      std::lock_guard lock(g_mutex);
      if (fired > 0 && g_released) break;
    }
    f->yield(f);
    ++yields;
  }
  int ended = f->endWait(f);
  // At least one yield is counted, since fired starts at 0 and the timer can only run during a
  // yield.
  Answer(out, 0, Record({{"yields", Signed(yields)}, {"endWait", Signed(ended)}}));
  return 1;
}

// Shares its name with the function that frees a NativeValue; the parameter types keep the two
// apart. Setting the flag only helps a Wait already in progress, because the next one clears it on
// entry.
int Release(NativeResponse* out, NativeRequest* in) {
  std::lock_guard lock(g_mutex);
  g_released = true;
  Answer(out, 0, Record({{"released", Signed(1)}}));
  return 1;
}

int Publish(NativeResponse* out, NativeRequest* in) {
  std::string id = Argument(in, "id");
  NativeEvent event{};
  // The same name is in kSubscriptions, so the plugin also asks to receive what it publishes. With
  // id "7" the uri member becomes "/test/v1/items/7".
  event.name = "OnJsonApiEvent_test_v1_items";
  event.value = Record({{"data", Record({{"id", Text(id)}})},
                        {"eventType", Text("Update")},
                        {"uri", Text("/test/v1/items/" + id)}});
  int32_t result = g_host->functions->sendEvent(g_host->functions, &event);
  // The event value still belongs to the plugin after sendEvent, so the host must copy whatever it
  // wants to keep beyond that call.
  Release(&event.value);
  Answer(out, 0, Record({{"sent", Signed(result)}}));
  return 1;
}

// Read position of one streamed answer. Stream allocates it, ReadChunk advances it and CloseChunks
// deletes it, so no read may follow the close.
struct Chunks {
  std::string text;
  size_t offset = 0;
};

// On entry length is the room in the buffer; on return it is the number of bytes written. The more
// flag drops to 0 together with the last bytes, so no extra empty read is needed.
int ReadChunk(void* stream, char* buffer, uint32_t* length, uint8_t* more) {
  auto* chunks = static_cast<Chunks*>(stream);
  // At most 7 bytes per call force the host to join several chunks. With enough room, the 47-byte
  // text takes seven reads: six of 7 bytes and a last one of 5.
  size_t n = std::min<size_t>(*length, std::min<size_t>(7, chunks->text.size() - chunks->offset));
  std::memcpy(buffer, chunks->text.data() + chunks->offset, n);
  chunks->offset += n;
  *length = static_cast<uint32_t>(n);
  *more = chunks->offset < chunks->text.size() ? 1 : 0;
  return 1;
}

void CloseChunks(void* stream) { delete static_cast<Chunks*>(stream); }

int Stream(NativeResponse* out, NativeRequest* in) {
  // The value stays empty because the body comes from the read callback; Answer still supplies the
  // status and the free function.
  Answer(out, 0, NativeValue{});
  auto* chunks = new Chunks{"{\"streamed\":[1,2,3],\"text\":\"in several chunks\"}"};
  out->stream = chunks;
  out->streamLength = chunks->text.size();
  out->read = &ReadChunk;
  out->close = &CloseChunks;
  return 1;
}

// Description.

TypeReference Ref(uint32_t code, uint32_t element = 0, const char* name = "") {
  // Keeps the name as a pointer, so it must outlive the description; the callers here pass
  // literals.
  return TypeReference{code, element, name};
}

// MakeEndpoint sets tagCount to 2 by hand, so a change in the number of tags has to be made there
// too.
const char* kTags[] = {"Plugins", "Plugin devhost-test"};

ArgumentEntry g_echo_args[] = {{nullptr, "text", "Text to echo", Ref(12), 1}};
ArgumentLocation g_echo_locations[] = {{nullptr, 1}};
ArgumentEntry g_item_args[] = {{nullptr, "item", "The item", Ref(17, 0, "TestItem"), 0}};
ArgumentLocation g_item_locations[] = {{nullptr, 5}};
ArgumentEntry g_id_args[] = {{nullptr, "id", "Item id", Ref(12), 0}};
ArgumentLocation g_id_locations[] = {{nullptr, 2}};
ArgumentEntry g_path_args[] = {{nullptr, "path", "Core resource path", Ref(12), 0}};
ArgumentLocation g_path_locations[] = {{nullptr, 1}};
ArgumentEntry g_publish_args[] = {{nullptr, "id", "Item id", Ref(12), 0}};

// Stores the pointers it is given without copying, so arguments, locations and strings must live
// as long as the description. The next field stays null until BuildDescription links the entries.
EndpointEntry MakeEndpoint(const char* function, uint8_t method, const char* path,
                           EndpointInvoke invoke, ArgumentEntry* args, uint32_t count,
                           ArgumentLocation* locations, TypeReference returns) {
  EndpointEntry e{};
  e.functionName = function;
  e.nameSpace = "";
  e.arguments = args;
  e.argumentCount = count;
  e.returnType = returns;
  e.description = function;
  e.help = "";
  e.threadSafe = 0;
  e.asyncType = "";
  e.tags = kTags;
  e.tagCount = 2;
  e.invoke = invoke;
  e.argumentLocations = locations;
  e.pathTemplate = path;
  e.method = method;
  e.methodText = "";
  return e;
}

// BuildDescription fills all 12 slots without a bounds check, so another endpoint needs a larger
// array. These tables are static because the host receives pointers into them.
EndpointEntry g_endpoints[12];
FieldEntry g_item_fields[4];
EnumValueEntry g_kind_values[2];
TypeEntry g_types[2];
EventEntry g_events_described[1];
ApiDescription g_api;
PluginCallbacks g_callbacks;

// Fills the static tables in place, so running it again writes the same content. Create calls it
// before handing out g_api.
void BuildDescription() {
  int n = 0;
  g_endpoints[n++] = MakeEndpoint("GetTestV1Echo", kNativeMethodGet, "/test/v1/echo", &Echo,
                                  g_echo_args, 1, g_echo_locations, Ref(13));
  g_endpoints[n++] = MakeEndpoint("PostTestV1Items", kNativeMethodPost, "/test/v1/items", &PostItem,
                                  g_item_args, 1, g_item_locations, Ref(13));
  g_endpoints[n++] = MakeEndpoint("GetTestV1ItemsById", kNativeMethodGet, "/test/v1/items/{id}",
                                  &GetItem, g_id_args, 1, g_id_locations, Ref(17, 0, "TestItem"));
  g_endpoints[n++] =
      MakeEndpoint("DeleteTestV1ItemsById", kNativeMethodDelete, "/test/v1/items/{id}", &DeleteItem,
                   g_id_args, 1, g_id_locations, Ref(0));
  g_endpoints[n++] = MakeEndpoint("GetTestV1Core", kNativeMethodGet, "/test/v1/core", &ReadCore,
                                  g_path_args, 1, g_path_locations, Ref(13));
  g_endpoints[n++] = MakeEndpoint("GetTestV1Events", kNativeMethodGet, "/test/v1/events",
                                  &EventsSeen, nullptr, 0, nullptr, Ref(15, 12));
  g_endpoints[n++] = MakeEndpoint("PostTestV1Wait", kNativeMethodPost, "/test/v1/wait", &Wait,
                                  nullptr, 0, nullptr, Ref(13));
  // The type of MakeEndpoint's invoke parameter selects the endpoint overload of Release here, not
  // the one that frees values.
  g_endpoints[n++] = MakeEndpoint("PostTestV1Release", kNativeMethodPost, "/test/v1/release",
                                  &Release, nullptr, 0, nullptr, Ref(13));
  g_endpoints[n++] = MakeEndpoint("PostTestV1Publish", kNativeMethodPost, "/test/v1/publish",
                                  &Publish, g_publish_args, 1, nullptr, Ref(13));
  g_endpoints[n++] = MakeEndpoint("GetTestV1Stream", kNativeMethodGet, "/test/v1/stream", &Stream,
                                  nullptr, 0, nullptr, Ref(13));
  g_endpoints[n++] = MakeEndpoint("GetTestV1FilesByPath", kNativeMethodGet,
                                  "/test/v1/files/{+path}", &GetItem, nullptr, 0, nullptr, Ref(13));
  g_endpoints[n++] = MakeEndpoint("GetTestV1Broken", kNativeMethodGet, "/test/v1/broken", &Broken,
                                  nullptr, 0, nullptr, Ref(13));
  // Stops one short of n, linking 0 to 1 up to 10 to 11, so the last entry keeps its null next and
  // ends the list.
  for (int i = 0; i + 1 < n; ++i) g_endpoints[i].next = &g_endpoints[i + 1];

  g_item_fields[0] = {nullptr, "name", "Name", 0, 12, 0, "", 0};
  g_item_fields[1] = {nullptr, "size", "Size", 8, 7, 0, "", 1};
  g_item_fields[2] = {nullptr, "tags", "Tags", 16, 15, 12, "", 1};
  g_item_fields[3] = {nullptr, "kind", "Kind", 40, 16, 0, "TestKind", 1};
  // Links the first three fields and leaves the fourth as the end. A new field needs this bound,
  // the array size and the count of 4 in g_types changed together.
  for (int i = 0; i < 3; ++i) g_item_fields[i].next = &g_item_fields[i + 1];
  g_kind_values[0] = {&g_kind_values[1], "Small", "A small item", 0};
  g_kind_values[1] = {nullptr, "Large", "A large item", 1};
  g_types[0] = {&g_types[1], "TestItem", "", 48, "An item", nullptr, 0, g_item_fields, nullptr, 4};
  g_types[1] = {nullptr, "TestKind", "", 4, "Size class", nullptr, 0, nullptr, g_kind_values, 2};
  g_events_described[0] = {nullptr, "OnTestEvent", "", "TestItem", "Fired for tests.", nullptr, 0};
  // The counts must agree with the linked lists; only the endpoint count is derived, the type and
  // event counts are written by hand.
  g_api = ApiDescription{g_endpoints, static_cast<uint32_t>(n), g_types, 2, g_events_described, 1};
}

// Callbacks.

std::string MemberText(const NativeValue& v, const char* key) {
  // Looks at direct members only. A value that is no structure, a missing key and a member that is
  // not a string all give an empty string.
  if (v.kind != kNativeStructure) return "";
  for (uint32_t i = 0; i < v.u.record.count; ++i) {
    const NativeField& f = v.u.record.fields[i];
    if (f.key != nullptr && std::strcmp(f.key, key) == 0 &&
        (f.value.kind == kNativeStringOwned || f.value.kind == kNativeStringBorrowed)) {
      return std::string(f.value.u.str.data, f.value.u.str.length);
    }
  }
  return "";
}

void OnEvent(NativeEvent* event) {
  // A published item with id "7" is recorded as "OnJsonApiEvent_test_v1_items /test/v1/items/7
  // Update". Missing members leave their place empty, but both separating spaces remain.
  std::string line = std::string(event->name) + " " + MemberText(event->value, "uri") + " " +
                     MemberText(event->value, "eventType");
  if (std::strcmp(event->name, "OnServiceProxyAsyncEvent") == 0) {
    Log(2, "Could not find registered handler for async service proxy event " +
               MemberText(event->value, "serviceName") + "." +
               MemberText(event->value, "methodName"));
  }
  Log(0, "event " + line);
  // Taken only after the Log calls, so the host's log function is never entered with the mutex
  // held.
  std::lock_guard lock(g_mutex);
  g_events.push_back(line);
}

// Initialize and Shutdown both walk this array, so each subscription made is also withdrawn.
const char* kSubscriptions[] = {"OnJsonApiEvent_test-core_v1_settings", "OnServiceProxyAsyncEvent",
                                "OnJsonApiEvent_test_v1_items"};

uint8_t Initialize(void* context, HostContext* host) {
  // Set before anything else because Log needs it, both here and in OnEvent, which may be called
  // once the subscriptions exist.
  g_host = host;
  HostFunctions* f = host->functions;
  for (const char* name : kSubscriptions) {
    f->subscribe(f, name, host->pluginHandle, &OnEvent, context, 0);
  }
  NativeRequest request{};
  request.method = kNativeMethodGet;
  request.path = "/data-store/v1/install-settings/globals";
  request.origin = host->pluginHandle;
  NativeResponse response{};
  f->request(f, &response, &request);
  // A failed read is only logged and does not affect the return value.
  if (response.hasError) {
    Log(1, std::string("no globals: ") + response.error);
  } else {
    Log(0, "globals region " + MemberText(response.value, "region"));
  }
  // Has to come after both branches, which read the error text or the value out of the response.
  if (response.free != nullptr) response.free(&response);
  // The variable only has to exist, even with an empty value, for the result to be 0. By then the
  // subscriptions and the request have already been made.
  return std::getenv("DEVHOST_TEST_PLUGIN_REFUSE") == nullptr ? 1 : 0;
}

// Needs an earlier Initialize, since g_host is used without a check. It is cleared last because
// unsubscribing and the final log line still go through it.
void Shutdown(void* context) {
  HostFunctions* f = g_host->functions;
  for (const char* name : kSubscriptions) f->unsubscribe(f, name, g_host->pluginHandle);
  Log(3, "test plugin shutdown ran");
  g_host = nullptr;
}

// Distinct counters, so that a host that shows them in the wrong places is caught.
void MemoryStatsOf(void*, MemoryStats* out) { *out = MemoryStats{11, 12, 13, 14, 15, 16, 0}; }

}  // namespace

extern "C" __attribute__((visibility("default"))) void Create(PluginRegistration* record) {
  // Returns with the record untouched, so the host can tell a refusal by the callbacks it did not
  // receive.
  if (record->apiMajor != 17) return;  // an unknown core gets no plugin
  BuildDescription();
  g_callbacks = PluginCallbacks{&Initialize, &Shutdown, &MemoryStatsOf};
  record->apiMajor = 17;
  record->apiMinor = 1;
  record->apiPatch = 0;
  // The record gets pointers to static objects, not copies, so they are valid only while this
  // library stays loaded.
  record->callbacks = &g_callbacks;
  record->context = &g_callbacks;
  record->name = "devhost-test";
  record->api = &g_api;
}
