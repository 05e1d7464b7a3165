/*
 * Writes the plugin's API description as an OpenAPI 3.0.3 document in indented JSON. WriteOpenApi
 * groups the routes by path and method, and DocumentWriter then streams each operation, the
 * component schemas and the events into one shared rapidjson writer. Nothing is kept as a tree, so
 * each key must be followed by its value and each opened object or array closed in order.
 * Operations refer to types by name, and those names resolve to the schemas written after the
 * paths. The description's lists are linked entries with a separate count, and walks stop at
 * whichever ends first.
 */
#include "devhost/openapi_writer.h"

#include <map>
#include <set>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

namespace arx::devhost {
namespace {

using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// Argument locations of the interface.
constexpr uint8_t kLocationQuery = 1;
constexpr uint8_t kLocationPath = 2;
constexpr uint8_t kLocationBody = 5;

// Null strings in the description become empty ones; a std::string or the writer can't be given a
// null pointer.
const char* Text(const char* text) { return text == nullptr ? "" : text; }

// Emits pieces of the document at the writer's current position. It keeps pointers into the
// description, which must outlive it.
class DocumentWriter {
 public:
  // Indexes the named types for Schema and Components. Entries without a name are skipped but
  // still counted towards typeCount, and of two types with the same name the first is kept.
  DocumentWriter(const ApiDescription* api, Writer& w) : api_(api), w_(w) {
    uint32_t count = 0;
    for (const TypeEntry* type = api->types; type != nullptr && count < api->typeCount;
         type = type->next, ++count) {
      if (type->name != nullptr) types_.emplace(type->name, type);
    }
  }

  // Schema of one type code; element types reuse the same name.
  void Schema(uint32_t code, uint32_t element_code, const char* name) {
    w_.StartObject();
    switch (code) {
      case 1:
        Pair("type", "boolean");
        break;
      case 2:
      case 4:
      case 6:
        Pair("type", "integer");
        Pair("format", "int32");
        break;
      case 3:
      // Codes 3, 5 and 7 get a lower bound of 0. Only 7 is given int64, since its values may not
      // fit in int32; 3 and 5 keep int32.
      case 5:
      case 7:
        Pair("type", "integer");
        Pair("format", code == 7 ? "int64" : "int32");
        w_.Key("minimum");
        w_.Int(0);
        break;
      case 8:
        Pair("type", "integer");
        Pair("format", "int64");
        break;
      case 9:
        Pair("type", "integer");
        Pair("format", "int64");
        w_.Key("minimum");
        w_.Int(0);
        break;
      case 10:
        Pair("type", "number");
        Pair("format", "float");
        break;
      case 11:
        Pair("type", "number");
        Pair("format", "double");
        break;
      case 12:
        Pair("type", "string");
        break;
      case 14:
        Pair("type", "string");
        Pair("format", "byte");
        break;
      case 15:
        // The element code becomes the code of the items and the name goes along: code 15 with
        // element code 16 and a known type Room gives an array whose items are a $ref to Room. The
        // element code passed down is 0, so an array of arrays has inner items of any type.
        Pair("type", "array");
        w_.Key("items");
        Schema(element_code, 0, name);
        break;
      case 16:
      case 17:
        // A $ref is written only for a type that Components will define. An unknown name leaves
        // the schema empty, which accepts any value, rather than a reference that leads nowhere.
        if (name != nullptr && types_.count(name) != 0) {
          Pair("$ref", std::string("#/components/schemas/") + name);
        }
        break;
      case 19:
        Pair("type", "object");
        w_.Key("additionalProperties");
        Schema(element_code, 0, name);
        break;
      default:  // object, callback, none: any JSON value
        break;
    }
    w_.EndObject();
  }

  // Writes the types in name order, as the map holds them, so the output doesn't depend on the
  // order of the plugin's list.
  void Components() {
    w_.Key("components");
    w_.StartObject();
    w_.Key("schemas");
    w_.StartObject();
    for (const auto& [name, type] : types_) {
      w_.Key(name.c_str());
      w_.StartObject();
      if (type->description != nullptr && type->description[0] != '\0') {
        Pair("description", type->description);
      }
      // A type with a value list is an enum, otherwise an object. `type->count` bounds whichever
      // list is used.
      if (type->values != nullptr) {
        Pair("type", "string");
        w_.Key("enum");
        w_.StartArray();
        uint32_t count = 0;
        for (const EnumValueEntry* value = type->values; value != nullptr && count < type->count;
             value = value->next, ++count) {
          w_.String(Text(value->name));
        }
        w_.EndArray();
        // JSON carries the enum as names, so the numbers go into an extension: names Off and On
        // with values 0 and 1 give the enum ["Off","On"] and here {"Off":0,"On":1}.
        w_.Key("x-enum-values");
        w_.StartObject();
        count = 0;
        for (const EnumValueEntry* value = type->values; value != nullptr && count < type->count;
             value = value->next, ++count) {
          w_.Key(Text(value->name));
          w_.Int(value->value);
        }
        w_.EndObject();
      } else {
        Pair("type", "object");
        w_.Key("properties");
        w_.StartObject();
        std::vector<std::string> required;
        uint32_t count = 0;
        for (const FieldEntry* field = type->fields; field != nullptr && count < type->count;
             field = field->next, ++count) {
          w_.Key(Text(field->name));
          Schema(field->code, field->elementCode, field->typeName);
          // Collected while the properties are written, because the writer can't go back: the list
          // has to follow once that object is closed.
          if (!field->optional) required.emplace_back(Text(field->name));
        }
        w_.EndObject();
        // OpenAPI 3.0 doesn't allow an empty "required" array, so the key is left out when all
        // fields are optional.
        if (!required.empty()) {
          w_.Key("required");
          w_.StartArray();
          for (const std::string& name : required) w_.String(name.c_str());
          w_.EndArray();
        }
      }
      w_.EndObject();
    }
    // The host's own error shape, which the default response of each operation refers to. It is
    // written even when the plugin describes no types.
    w_.Key("Error");
    w_.StartObject();
    Pair("type", "object");
    w_.Key("properties");
    w_.StartObject();
    w_.Key("httpStatus");
    Schema(6, 0, nullptr);
    w_.Key("message");
    Schema(12, 0, nullptr);
    w_.EndObject();
    w_.EndObject();
    w_.EndObject();
    w_.EndObject();
  }

  // Writes one operation object. The caller has just written the method as its key. An entry with
  // an empty method is written once for each method it stands for, with the same operationId.
  void Operation(const EndpointRoute& route) {
    const EndpointEntry* e = route.entry;
    w_.StartObject();
    Pair("operationId", Text(e->functionName));
    if (e->description != nullptr && e->description[0] != '\0') Pair("summary", e->description);
    if (e->help != nullptr && e->help[0] != '\0') Pair("description", e->help);
    if (e->tagCount > 0 && e->tags != nullptr) {
      w_.Key("tags");
      w_.StartArray();
      for (uint32_t i = 0; i < e->tagCount; ++i) w_.String(Text(e->tags[i]));
      w_.EndArray();
    }
    if (e->asyncType != nullptr && e->asyncType[0] != '\0') Pair("x-async-type", e->asyncType);

    // Locations are a list of their own, matched to the arguments by position: the third location
    // belongs to the third argument.
    std::vector<uint8_t> locations;
    for (const ArgumentLocation* l = e->argumentLocations;
         l != nullptr && locations.size() < e->argumentCount; l = l->next) {
      locations.push_back(l->location);
    }
    // The template's names that are still to be written. Each path argument removes its own, and
    // what remains is written after the loop as plain strings.
    std::set<std::string> path_parameters(route.path.parameters().begin(),
                                          route.path.parameters().end());
    const ArgumentEntry* body = nullptr;
    w_.Key("parameters");
    w_.StartArray();
    uint32_t index = 0;
    for (const ArgumentEntry* a = e->arguments; a != nullptr && index < e->argumentCount;
         a = a->next, ++index) {
      // An argument beyond the end of the location list gets 0. It is then a path parameter if the
      // template has its name, otherwise an optional query parameter.
      uint8_t location = index < locations.size() ? locations[index] : 0;
      std::string name = Text(a->name);
      // OpenAPI has a single request body, so the first body argument is kept for later and
      // further ones are left out.
      if (location == kLocationBody) {
        if (body == nullptr) body = a;
        continue;
      }
      bool in_path = location == kLocationPath || path_parameters.count(name) != 0;
      // For a template with {id}, the argument id is erased and written, while a path argument
      // named version is skipped. A second argument named id is skipped too, since the name has
      // already been taken.
      if (in_path && path_parameters.erase(name) == 0) continue;  // not in this template
      w_.StartObject();
      Pair("name", name);
      Pair("in", in_path ? "path" : "query");
      w_.Key("required");
      // OpenAPI demands that path parameters be required, even if the argument is marked optional.
      // Elsewhere, only an argument explicitly located in the query and not optional is required.
      w_.Bool(in_path || (location == kLocationQuery && !a->optional));
      if (a->description != nullptr && a->description[0] != '\0') {
        Pair("description", a->description);
      }
      w_.Key("schema");
      Schema(a->type.code, a->type.elementCode, a->type.name);
      w_.EndObject();
    }
    // Template parameters that no argument declares are still part of the path.
    for (const std::string& name : path_parameters) {
      w_.StartObject();
      Pair("name", name);
      Pair("in", "path");
      w_.Key("required");
      w_.Bool(true);
      w_.Key("schema");
      Schema(12, 0, nullptr);
      w_.EndObject();
    }
    w_.EndArray();

    if (body != nullptr) {
      w_.Key("requestBody");
      w_.StartObject();
      w_.Key("required");
      w_.Bool(!body->optional);
      w_.Key("content");
      w_.StartObject();
      // The same schema is listed for each format a body may be sent in.
      for (const char* media :
           {"application/json", "application/x-msgpack", "application/x-yaml"}) {
        w_.Key(media);
        w_.StartObject();
        w_.Key("schema");
        Schema(body->type.code, body->type.elementCode, body->type.name);
        w_.EndObject();
      }
      w_.EndObject();
      w_.EndObject();
    }

    w_.Key("responses");
    w_.StartObject();
    w_.Key("200");
    w_.StartObject();
    Pair("description", "Success");
    // Return code 0 means no content is described, so the response has a description only.
    if (e->returnType.code != 0) {
      w_.Key("content");
      w_.StartObject();
      w_.Key("application/json");
      w_.StartObject();
      w_.Key("schema");
      Schema(e->returnType.code, e->returnType.elementCode, e->returnType.name);
      w_.EndObject();
      w_.EndObject();
    }
    w_.EndObject();
    // Covers every status other than 200 with the Error schema.
    w_.Key("default");
    w_.StartObject();
    Pair("description", "Error");
    w_.Key("content");
    w_.StartObject();
    w_.Key("application/json");
    w_.StartObject();
    w_.Key("schema");
    w_.StartObject();
    Pair("$ref", "#/components/schemas/Error");
    w_.EndObject();
    w_.EndObject();
    w_.EndObject();
    w_.EndObject();
    w_.EndObject();
    w_.EndObject();
  }

  // OpenAPI 3.0 has no place for pushed events, so they go into an extension. The array is present
  // even when there are none.
  void Events() {
    w_.Key("x-events");
    w_.StartArray();
    uint32_t count = 0;
    for (const EventEntry* event = api_->events; event != nullptr && count < api_->eventCount;
         event = event->next, ++count) {
      w_.StartObject();
      Pair("name", Text(event->name));
      Pair("payloadType", Text(event->payloadType));
      Pair("description", Text(event->description));
      w_.EndObject();
    }
    w_.EndArray();
  }

  // Takes a std::string, so a null pointer must not be passed: callers check for null first or go
  // through Text. The size is given, so the value isn't cut at a zero byte.
  void Pair(const char* key, const std::string& value) {
    w_.Key(key);
    w_.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
  }

 private:
  const ApiDescription* api_;
  Writer& w_;
  std::map<std::string, const TypeEntry*> types_;
};

}  // namespace

// Without a description the result is still a complete document: `kEmpty` has empty lists, leaving
// the routes, the Error schema and an empty event array.
std::string WriteOpenApi(const ApiDescription* api, const RouteTable& routes,
                         const std::string& title, const std::string& version) {
  static const ApiDescription kEmpty{};
  if (api == nullptr) api = &kEmpty;
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  DocumentWriter doc(api, w);
  w.StartObject();
  doc.Pair("openapi", "3.0.3");
  w.Key("info");
  w.StartObject();
  doc.Pair("title", title);
  doc.Pair("version", version);
  w.EndObject();

  // OpenAPI keys operations by path and lower-case method; methods without such a key
  // (and later duplicates) stay out of the document.
  static const std::map<std::string, std::string> kKeys = {
      {"GET", "get"},     {"PUT", "put"},   {"POST", "post"},      {"DELETE", "delete"},
      {"PATCH", "patch"}, {"HEAD", "head"}, {"OPTIONS", "options"}};
  // A path may appear only once as a key, so operations are gathered per path before writing.
  // Paths come out sorted; the methods under one keep the order of the routes.
  std::map<std::string, std::vector<std::pair<std::string, const EndpointRoute*>>> paths;
  std::set<std::pair<std::string, std::string>> seen;
  for (const EndpointRoute& route : routes.routes()) {
    std::string path = route.path.OpenApiPath();
    std::vector<std::string> methods;
    // An empty method stands for these five; HEAD and OPTIONS are documented only when a route
    // names them.
    if (route.method.empty()) {
      methods = {"GET", "PUT", "POST", "DELETE", "PATCH"};
    } else {
      methods = {route.method};
    }
    for (const std::string& method : methods) {
      auto key = kKeys.find(method);
      // The first route to claim a path and method wins. If GET /rooms comes before a route for
      // /rooms without a method, "get" describes the former and the other four methods the latter.
      if (key == kKeys.end() || !seen.emplace(path, key->second).second) continue;
      paths[path].emplace_back(key->second, &route);
    }
  }
  w.Key("paths");
  w.StartObject();
  for (const auto& [path, operations] : paths) {
    w.Key(path.c_str());
    w.StartObject();
    for (const auto& [method, route] : operations) {
      w.Key(method.c_str());
      doc.Operation(*route);
    }
    w.EndObject();
  }
  w.EndObject();
  doc.Components();
  doc.Events();
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace arx::devhost
