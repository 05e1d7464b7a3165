// Loads the plugin like the client core does and prints the API it describes.
#include <cstdio>
#include <string>

#include "devhost/plugin_library.h"

namespace {

// Passing null to `%s` is undefined, so an absent string prints as nothing.
const char* Text(const char* s) { return s ? s : ""; }

}  // namespace

// Exits with 2 for a missing argument, 1 when the library does not load or the plugin does not
// start, and 0 after printing everything.
int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <plugin.so>\n", argv[0]);
    return 2;
  }
  std::string error;
  auto library = arx::devhost::PluginLibrary::Open(argv[1], &error);
  if (!library) {
    fprintf(stderr, "arx-describe: %s\n", error.c_str());
    return 1;
  }
  PluginRegistration record{};
  // The version goes in before `Create`, which receives the record; the report below prints the
  // fields as they stand after that call.
  record.apiMajor = 17;
  record.apiMinor = 1;
  record.apiPatch = 0;
  library->Create(&record);
  // The record began zeroed, so a pointer that is still null was not filled in by `Create`.
  if (!record.callbacks || !record.api) {
    fprintf(stderr, "arx-describe: the plugin refused to start\n");
    return 1;
  }
  printf("plugin %s, API %u.%u.%u\n", Text(record.name), record.apiMajor, record.apiMinor,
         record.apiPatch);
  const ApiDescription* api = record.api;
  printf("\n%u endpoints\n", api->endpointCount);
  // The count only decides whether the list is read at all; the walk itself ends at a null `next`.
  for (const EndpointEntry* e = api->endpointCount ? api->endpoints : nullptr; e; e = e->next) {
    // Indexed by the method's number, 0 to 8; a larger one prints as `?`.
    static const char* const kMethods[] = {"ANY",   "DELETE", "GET", "HEAD", "OPTIONS",
                                           "PATCH", "POST",   "PUT", "OTHER"};
    printf("  %-7s %-50s %s\n", e->method <= 8 ? kMethods[e->method] : "?", Text(e->pathTemplate),
           Text(e->functionName));
  }
  printf("\n%u types\n", api->typeCount);
  // An entry with `values` is an enum, one without is a record.
  for (const TypeEntry* t = api->typeCount ? api->types : nullptr; t; t = t->next)
    printf("  %-40s %u %s\n", Text(t->name), t->count, t->values ? "enum" : "record");
  printf("\n%u events\n", api->eventCount);
  for (const EventEntry* e = api->eventCount ? api->events : nullptr; e; e = e->next)
    printf("  %-40s %s\n", Text(e->name), Text(e->payloadType));
  MemoryStats stats{};
  // Read before `shutdown`, while the context is still in use.
  record.callbacks->getMemoryStats(record.context, &stats);
  printf("\nmemory: %llu bytes in %llu allocations, peak %llu bytes\n",
         static_cast<unsigned long long>(stats.bytesAllocated),
         static_cast<unsigned long long>(stats.allocations),
         static_cast<unsigned long long>(stats.peakLiveBytes));
  record.callbacks->shutdown(record.context);
  return 0;
}
