/*
 * The records and function tables that cross between the client core (the
 * host) and the arx-chat plugin. Plain C so that any host can include it.
 *
 * The layout is the platform's natural one. On 32-bit x86 every size and
 * offset matches the documented host ABI (tests/abi checks this with -m32);
 * the 64-bit parts of NativeValue are 8-byte aligned on every target.
 */
#ifndef PLX_HOST_INTERFACE_H_
#define PLX_HOST_INTERFACE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__i386__)
/* Only 32-bit x86 has this convention to choose. Of the function types here only
   NativeEventXmlCallback carries it; the function tables and exports keep the default C
   convention. */
#define PLX_STDCALL __attribute__((stdcall))
#else
#define PLX_STDCALL
#endif

/* The i386 System V ABI aligns 64-bit members of a struct to 4 bytes only, so the alignment has to
   be forced there. */
#define PLX_ALIGN8 __attribute__((aligned(8)))

/* Kinds of NativeValue. */
enum {
  /* The number selects the live member of NativeValue.u, so it is part of the ABI and must not be
     renumbered. Strings and blobs have a borrowed and an owned kind with the same layout; the kind
     alone tells whether the data belongs to the value. */
  kNativeEmpty = 0,
  kNativeBool = 1,
  kNativeSigned = 2,
  kNativeUnsigned = 3,
  kNativeFloat = 4,
  kNativeStringBorrowed = 5,
  kNativeStringOwned = 6,
  kNativeBlobBorrowed = 7,
  kNativeBlobOwned = 8,
  kNativeCollection = 9,
  kNativeStructure = 10
};

/* NativeRequest.method and EndpointEntry.method. */
enum {
  kNativeMethodNone = 0,
  kNativeMethodDelete = 1,
  kNativeMethodGet = 2,
  kNativeMethodHead = 3,
  kNativeMethodOptions = 4,
  kNativeMethodPatch = 5,
  kNativeMethodPost = 6,
  kNativeMethodPut = 7,
  kNativeMethodOther = 8
};

/* HostFunctions.subscribe kind. */
enum { kSubscribeResource = 0, kSubscribeLcds = 1 };

struct NativeField;

/* A tagged union: read kind first, then only the member that goes with it. The alignment puts u at
   offset 8 on every target, with 4 bytes of padding after kind. The whole is 16 bytes with 4-byte
   pointers and 24 with 8-byte ones, where pointer plus length is padded to 16. */
typedef struct NativeValue {
  uint32_t kind;
  union PLX_ALIGN8 {
    uint8_t boolean;
    int64_t i64;
    uint64_t u64;
    double f64;
    struct {
      char* data;
      uint32_t length;
    } str; /* kinds 5 and 6 */
    struct {
      uint8_t* data;
      uint32_t length;
    } blob; /* kinds 7 and 8 */
    /* Items are whole NativeValues, so collections and structures nest, and code that walks or
       releases a value has to recurse. */
    struct {
      struct NativeValue* items;
      uint32_t count;
    } list; /* kind 9 */
    struct {
      struct NativeField* fields;
      uint32_t count;
    } record; /* kind 10 */
  } u;
} NativeValue;

/* The value's alignment shows in the layout: with 4-byte pointers key is at 0, value at 8 and
   keyOwned at 24, and the size rounds up to 32. Key ownership is separate from the value's, which
   its own kind tells. */
typedef struct NativeField {
  char* key;
  NativeValue value;
  uint8_t keyOwned; /* key freed on release when nonzero */
} NativeField;

typedef struct NativeArgument {
  const char* name; /* null: positional */
  NativeValue value;
} NativeArgument;

typedef struct NativeHeader {
  const char* name;
  const char* value;
} NativeHeader;

/* Arguments, headers and body each travel as a pointer with a count beside it, and the two must
   agree. The other text is plain C strings without a length. */
typedef struct NativeRequest {
  uint32_t method;
  const char* path;
  NativeArgument* arguments;
  uint32_t argumentCount;
  void* endpointContext;
  NativeHeader* headers;
  uint32_t headerCount;
  const char* contentType;
  const uint8_t* body;
  uint32_t bodyLength;
  uintptr_t origin;
  const char* methodName;
} NativeRequest;

typedef int (*NativeStreamRead)(void* stream, char* buffer, uint32_t* length,
                                uint8_t* more);
typedef void (*NativeStreamClose)(void* stream);

/* Declared ahead because the record holds a pointer to a function that takes the record itself. */
struct NativeResponse;
typedef void (*NativeResponseFree)(struct NativeResponse* response);

/* The release function travels inside the record, so the receiver can give the contents back
   without knowing which allocator they came from. */
typedef struct NativeResponse {
  NativeValue value;
  char* error;
  uint8_t hasError;
  /* Explicit filler. Without it option would directly follow hasError, at offset 21 instead of 24
     with 4-byte pointers. */
  uint8_t reserved0[3];
  uint8_t option;
  uint8_t reserved1[3];
  uint32_t kind;
  uint32_t status;
  char* statusText;
  NativeHeader* headers;
  uint32_t headerCount;
  NativeStreamRead read;
  NativeStreamClose close;
  uintptr_t streamLength;
  uintptr_t reserved2;
  void* stream;
  NativeResponseFree free;
} NativeResponse;

/* One record for both directions: sendEvent takes it and HostEventCallback receives it. */
typedef struct NativeEvent {
  const char* name;
  NativeValue value;
  uintptr_t reserved; /* always sent as 0 */
  void* user;
} NativeEvent;

/* Embedded by value in ArgumentEntry and EndpointEntry, so a change of size here moves the members
   after it in both. */
typedef struct TypeReference {
  uint32_t code;
  uint32_t elementCode;
  const char* name;
} TypeReference;

/* Holds no argument name, so only its place in the chain can tie it to an argument. */
typedef struct ArgumentLocation {
  struct ArgumentLocation* next;
  uint8_t location;
} ArgumentLocation;

typedef struct ArgumentEntry {
  struct ArgumentEntry* next;
  const char* name;
  const char* description;
  TypeReference type;
  uint8_t optional;
} ArgumentEntry;

typedef struct TextList {
  struct TextList* next;
  const char** items;
  uint32_t count;
} TextList;

typedef int (*EndpointInvoke)(NativeResponse* out, NativeRequest* in);

/* Like the other description records it starts with its own next pointer, so entries form a chain
   without separate nodes. The owner stores the head and a count, which must be kept in step. */
typedef struct EndpointEntry {
  struct EndpointEntry* next;
  uint32_t reserved0;
  void* context;
  const char* functionName;
  const char* nameSpace;
  ArgumentEntry* arguments;
  uint32_t argumentCount;
  TypeReference returnType;
  const char* description;
  const char* help;
  uint8_t threadSafe;
  const char* asyncType;
  const char** tags;
  uint32_t tagCount;
  EndpointInvoke invoke;
  ArgumentLocation* argumentLocations;
  const char* pathTemplate;
  /* One byte here but 32 bits in NativeRequest; the method values 0 to 8 fit both. */
  uint8_t method;
  uint32_t bindingFlags;
  TextList* textLists;
  uint32_t textListCount;
  const char* methodText;
} EndpointEntry;

typedef struct FieldEntry {
  struct FieldEntry* next;
  const char* name;
  const char* description;
  uint32_t offset;
  uint32_t code;
  uint32_t elementCode;
  const char* typeName;
  uint8_t optional;
} FieldEntry;

typedef struct EnumValueEntry {
  struct EnumValueEntry* next;
  const char* name;
  const char* description;
  int32_t value;
} EnumValueEntry;

/* Fields and values share the single count, so one entry cannot describe lists of different
   lengths in both. */
typedef struct TypeEntry {
  struct TypeEntry* next;
  const char* name;
  const char* nameSpace;
  uint32_t nativeSize;
  const char* description;
  const char** tags;
  uint32_t tagCount;
  FieldEntry* fields;
  EnumValueEntry* values;
  uint32_t count;
} TypeEntry;

typedef struct EventEntry {
  struct EventEntry* next;
  const char* name;
  const char* nameSpace;
  const char* payloadType;
  const char* description;
  const char** tags;
  uint32_t tagCount;
} EventEntry;

typedef struct ApiDescription {
  EndpointEntry* endpoints;
  uint32_t endpointCount;
  TypeEntry* types;
  uint32_t typeCount;
  EventEntry* events;
  uint32_t eventCount;
} ApiDescription;

/* Seven 64-bit counters, 56 bytes on every target, with no padding. */
typedef struct MemoryStats {
  uint64_t peakLiveBytes;
  uint64_t peakLiveAllocations;
  uint64_t bytesAllocated;
  uint64_t allocations;
  uint64_t bytesFreed;
  uint64_t frees;
  uint64_t zero;
} MemoryStats;

typedef void (*HostEventCallback)(NativeEvent* event);
typedef void (*HostTimerCallback)(void* user);

struct HostFunctions;

/* Callers reach each function by its slot, so the order is ABI. The unused second slot has to
   stay: with 4-byte pointers it keeps sendEvent at offset 8. */
typedef struct HostFunctions {
  int32_t (*request)(struct HostFunctions* self, NativeResponse* out,
                     NativeRequest* in);
  int32_t (*reserved)(struct HostFunctions* self, void* a, void* b);
  int32_t (*sendEvent)(struct HostFunctions* self, NativeEvent* event);
  int32_t (*subscribe)(struct HostFunctions* self, const char* name,
                       uintptr_t pluginHandle, HostEventCallback callback,
                       void* user, int32_t kind);
  /* Takes no kind, unlike subscribe: name and handle are all that identify the subscription. */
  int32_t (*unsubscribe)(struct HostFunctions* self, const char* name,
                         uintptr_t pluginHandle);
  /* The callback gets nothing but user, so whatever that points to must still be alive when the
     timer fires. */
  int32_t (*setTimer)(struct HostFunctions* self, const char* name,
                      HostTimerCallback callback, void* user, double seconds,
                      int32_t zero);
  /* Lets the host run pending work, calls into this plugin included (the plugin
   * tolerates re-entry), and returns. The plugin waits for results of its own
   * threads by calling yield in a loop until they arrive; the host cannot see
   * them arrive. So a host's yield:
   * - runs the work that is ready when it is called: calls and events waiting
   *   for the plugin, timers that are due. A timer not yet due is not ready.
   *   Work that this work adds waits for the next yield, so that no yield
   *   grows long: it is a slice of the host thread's frame.
   * - when nothing is ready, waits for the next item (or the next timer to
   *   fall due), for no longer than a short bound, well under a frame (the
   *   development host waits at most 1 ms), and then returns. The plugin then
   *   wakes once per bound instead of spinning a core, and notices its result
   *   at most one bound late.
   * - a host that runs frames on the calling thread may instead run one
   *   frame's work and return.
   * A yield that returns at once with nothing run makes every wait of the
   * plugin burn a core for as long as it lasts. */
  int32_t (*yield)(struct HostFunctions* self);
  int32_t (*beginWait)(struct HostFunctions* self, const char* label,
                       int32_t zero);
  /* Takes no label, so it cannot say which beginWait it belongs to. */
  int32_t (*endWait)(struct HostFunctions* self);
  int32_t (*log)(struct HostFunctions* self, int32_t level,
                 const char* message);
} HostFunctions;

typedef struct HostContext {
  HostFunctions* functions;
  uintptr_t pluginHandle;
} HostContext;

typedef struct PluginCallbacks {
  uint8_t (*initialize)(void* context, HostContext* host);
  void (*shutdown)(void* context);
  void (*getMemoryStats)(void* context, MemoryStats* out);
} PluginCallbacks;

/* CreateFunction returns nothing, so what the plugin has to tell the host goes through this
   record. */
typedef struct PluginRegistration {
  uint32_t apiMajor;
  uint32_t apiMinor;
  uint32_t apiPatch;
  PluginCallbacks* callbacks;
  void* context;
  const char* name;
  ApiDescription* api;
} PluginRegistration;

/* Receives every event that the event-XML log target writes. */
typedef int32_t(PLX_STDCALL* NativeEventXmlCallback)(const char* xml);

/* The library's exports. */
typedef void (*CreateFunction)(PluginRegistration* record);
typedef NativeEventXmlCallback (*RegisterNativeEventCallbackFunction)(
    NativeEventXmlCallback callback);
typedef void (*EnableEventXMLLogTargetFunction)(void);

#ifdef __cplusplus
}
#endif

#endif /* PLX_HOST_INTERFACE_H_ */
