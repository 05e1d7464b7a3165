/* Sizes and offsets of the host interface records. On 32-bit x86 they are the
 * documented ABI; elsewhere only the 8-byte alignment of NativeValue is fixed. */
#include <stddef.h>

#include "plx/host_interface.h"

/* Both macros work at compile time, so building this file is the whole test. The stringized type
   and field put the broken record's name in the error message. */
#define AT(type, field, offset) _Static_assert(offsetof(type, field) == (offset), #type "." #field)
/* A size check catches what offsets cannot: a field added at the end, or changed tail padding,
   which would shift the elements of an array. */
#define SIZE(type, size) _Static_assert(sizeof(type) == (size), "sizeof " #type)

/* The i386 System V ABI aligns 64-bit integers and doubles inside a struct to 4 bytes only, so on
   that target this alignment does not come from the payload members by themselves. */
_Static_assert(_Alignof(NativeValue) == 8, "NativeValue is 8-byte aligned");
/* Checked ahead of the conditional, so the payload must start at 8 for either pointer width. */
AT(NativeValue, u, 8);

#if defined(__i386__)
/* Eight bytes up to the payload plus eight of payload. The total is a multiple of the alignment,
   so values in an array lie 16 bytes apart with no gap. */
SIZE(NativeValue, 16);
/* Seven consecutive 4-byte slots, 7 * 4 = 28, leave no room for padding. */
SIZE(PluginRegistration, 28);
AT(PluginRegistration, apiMajor, 0);
AT(PluginRegistration, apiMinor, 4);
AT(PluginRegistration, apiPatch, 8);
AT(PluginRegistration, callbacks, 12);
AT(PluginRegistration, context, 16);
AT(PluginRegistration, name, 20);
AT(PluginRegistration, api, 24);

SIZE(PluginCallbacks, 12);
AT(PluginCallbacks, initialize, 0);
AT(PluginCallbacks, shutdown, 4);
AT(PluginCallbacks, getMemoryStats, 8);

SIZE(HostContext, 8);
AT(HostContext, functions, 0);
AT(HostContext, pluginHandle, 4);

/* Ten 4-byte slots. Code built against this table finds an entry by its offset, so inserting or
   reordering one would make existing callers reach the wrong slot. */
SIZE(HostFunctions, 40);
AT(HostFunctions, request, 0);
AT(HostFunctions, reserved, 4);
AT(HostFunctions, sendEvent, 8);
AT(HostFunctions, subscribe, 12);
AT(HostFunctions, unsubscribe, 16);
AT(HostFunctions, setTimer, 20);
AT(HostFunctions, yield, 24);
AT(HostFunctions, beginWait, 28);
AT(HostFunctions, endWait, 32);
AT(HostFunctions, log, 36);

AT(NativeValue, kind, 0);
/* The union's members overlap at offset 8. The pointer and length pairs use 8 and 12, so they fill
   the same eight bytes as a 64-bit number, and `kind` must be read first to know which member
   applies. */
AT(NativeValue, u.boolean, 8);
AT(NativeValue, u.i64, 8);
AT(NativeValue, u.f64, 8);
AT(NativeValue, u.str.data, 8);
AT(NativeValue, u.str.length, 12);
AT(NativeValue, u.blob.length, 12);
AT(NativeValue, u.list.items, 8);
AT(NativeValue, u.list.count, 12);
AT(NativeValue, u.record.fields, 8);
AT(NativeValue, u.record.count, 12);

/* The key ends at 4, but the value needs 8-byte alignment and so starts at 8 and ends at 24. With
   `keyOwned` there, the size has to be a multiple of 8, hence 32. */
SIZE(NativeField, 32);
AT(NativeField, key, 0);
AT(NativeField, value, 8);
AT(NativeField, keyOwned, 24);

/* The same gap precedes the value here, but nothing follows it: 8 + 16 = 24. */
SIZE(NativeArgument, 24);
AT(NativeArgument, name, 0);
AT(NativeArgument, value, 8);

SIZE(NativeHeader, 8);
AT(NativeHeader, name, 0);
AT(NativeHeader, value, 4);

SIZE(NativeRequest, 48);
AT(NativeRequest, method, 0);
AT(NativeRequest, path, 4);
AT(NativeRequest, arguments, 8);
AT(NativeRequest, argumentCount, 12);
AT(NativeRequest, endpointContext, 16);
AT(NativeRequest, headers, 20);
AT(NativeRequest, headerCount, 24);
AT(NativeRequest, contentType, 28);
AT(NativeRequest, body, 32);
AT(NativeRequest, bodyLength, 36);
AT(NativeRequest, origin, 40);
AT(NativeRequest, methodName, 44);

/* The embedded value takes the first 16 bytes and passes its 8-byte alignment on to the whole
   record. The last slot ends at 68 + 4 = 72, already a multiple of 8, so there is no tail padding. */
SIZE(NativeResponse, 72);
AT(NativeResponse, value, 0);
AT(NativeResponse, error, 16);
AT(NativeResponse, hasError, 20);
AT(NativeResponse, option, 24);
AT(NativeResponse, kind, 28);
AT(NativeResponse, status, 32);
AT(NativeResponse, statusText, 36);
AT(NativeResponse, headers, 40);
AT(NativeResponse, headerCount, 44);
AT(NativeResponse, read, 48);
AT(NativeResponse, close, 52);
AT(NativeResponse, streamLength, 56);
AT(NativeResponse, reserved2, 60);
AT(NativeResponse, stream, 64);
AT(NativeResponse, free, 68);

SIZE(NativeEvent, 32);
AT(NativeEvent, name, 0);
AT(NativeEvent, value, 8);
AT(NativeEvent, reserved, 24);
AT(NativeEvent, user, 28);

SIZE(ApiDescription, 24);
AT(ApiDescription, endpoints, 0);
AT(ApiDescription, endpointCount, 4);
AT(ApiDescription, types, 8);
AT(ApiDescription, typeCount, 12);
AT(ApiDescription, events, 16);
AT(ApiDescription, eventCount, 20);

/* These 12 bytes match the room left for `returnType` in EndpointEntry (28 to 40) and for `type`
   in ArgumentEntry (12 to 24); growing this record would move the fields after them. */
SIZE(TypeReference, 12);
AT(TypeReference, code, 0);
AT(TypeReference, elementCode, 4);
AT(TypeReference, name, 8);

/* This record and the entry records below keep `next` at offset 0, so the link is found at the
   same place whichever of them is being walked. */
SIZE(EndpointEntry, 96);
AT(EndpointEntry, next, 0);
AT(EndpointEntry, reserved0, 4);
AT(EndpointEntry, context, 8);
AT(EndpointEntry, functionName, 12);
AT(EndpointEntry, nameSpace, 16);
AT(EndpointEntry, arguments, 20);
AT(EndpointEntry, argumentCount, 24);
AT(EndpointEntry, returnType, 28);
AT(EndpointEntry, description, 40);
AT(EndpointEntry, help, 44);
AT(EndpointEntry, threadSafe, 48);
AT(EndpointEntry, asyncType, 52);
AT(EndpointEntry, tags, 56);
AT(EndpointEntry, tagCount, 60);
AT(EndpointEntry, invoke, 64);
AT(EndpointEntry, argumentLocations, 68);
AT(EndpointEntry, pathTemplate, 72);
AT(EndpointEntry, method, 76);
AT(EndpointEntry, bindingFlags, 80);
AT(EndpointEntry, textLists, 84);
AT(EndpointEntry, textListCount, 88);
AT(EndpointEntry, methodText, 92);

SIZE(ArgumentLocation, 8);
AT(ArgumentLocation, next, 0);
AT(ArgumentLocation, location, 4);

SIZE(TextList, 12);
AT(TextList, next, 0);
AT(TextList, items, 4);
AT(TextList, count, 8);

SIZE(ArgumentEntry, 28);
AT(ArgumentEntry, next, 0);
AT(ArgumentEntry, name, 4);
AT(ArgumentEntry, description, 8);
AT(ArgumentEntry, type, 12);
AT(ArgumentEntry, optional, 24);

SIZE(TypeEntry, 40);
AT(TypeEntry, next, 0);
AT(TypeEntry, name, 4);
AT(TypeEntry, nameSpace, 8);
AT(TypeEntry, nativeSize, 12);
AT(TypeEntry, description, 16);
AT(TypeEntry, tags, 20);
AT(TypeEntry, tagCount, 24);
AT(TypeEntry, fields, 28);
AT(TypeEntry, values, 32);
AT(TypeEntry, count, 36);

/* The code, element code and type name are separate slots at 16, 20 and 24, in the order
   TypeReference has them. */
SIZE(FieldEntry, 32);
AT(FieldEntry, next, 0);
AT(FieldEntry, name, 4);
AT(FieldEntry, description, 8);
AT(FieldEntry, offset, 12);
AT(FieldEntry, code, 16);
AT(FieldEntry, elementCode, 20);
AT(FieldEntry, typeName, 24);
AT(FieldEntry, optional, 28);

SIZE(EnumValueEntry, 16);
AT(EnumValueEntry, next, 0);
AT(EnumValueEntry, name, 4);
AT(EnumValueEntry, description, 8);
AT(EnumValueEntry, value, 12);

SIZE(EventEntry, 28);
AT(EventEntry, next, 0);
AT(EventEntry, name, 4);
AT(EventEntry, nameSpace, 8);
AT(EventEntry, payloadType, 12);
AT(EventEntry, description, 16);
AT(EventEntry, tags, 20);
AT(EventEntry, tagCount, 24);

/* The fields are 8 bytes apart even with 4-byte pointers: 7 * 8 = 56. */
SIZE(MemoryStats, 56);
AT(MemoryStats, peakLiveBytes, 0);
AT(MemoryStats, peakLiveAllocations, 8);
AT(MemoryStats, bytesAllocated, 16);
AT(MemoryStats, allocations, 24);
AT(MemoryStats, bytesFreed, 32);
AT(MemoryStats, frees, 40);
AT(MemoryStats, zero, 48);
#else
/* A target without `__i386__` must have 8-byte pointers; a different 32-bit target stops here
   instead of building with the layout above unchecked. */
_Static_assert(sizeof(void*) == 8, "the native build targets x86-64");
#endif
