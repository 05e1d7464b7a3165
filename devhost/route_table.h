// Routes of the plugin's endpoints, built from its ApiDescription: which EndpointEntry
// serves a method and a (still percent-encoded) path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plx/host_interface.h"

namespace arx::devhost {

// A path template such as /arx-chat/v1/friends/{id}: {name} matches within one segment,
// {+name} matches anything, {#name} matches "#" followed by anything.
class PathTemplate {
 public:
  explicit PathTemplate(std::string_view text);

  bool Matches(std::string_view path) const;
  const std::string& text() const { return text_; }
  const std::vector<std::string>& parameters() const { return parameters_; }
  // The template in OpenAPI's form: every parameter written {name}.
  std::string OpenApiPath() const;

 private:
  struct Piece {
    enum Kind { kLiteral, kSegment, kRest, kFragment } kind;
    std::string text;  // the literal, or the parameter's name
  };

  bool MatchFrom(size_t piece, std::string_view rest) const;

  std::string text_;
  std::vector<Piece> pieces_;
  std::vector<std::string> parameters_;
};

// Method text of the interface's method numbering; empty for 0 (any) and unknown numbers.
std::string MethodText(uint32_t method, const char* method_name);
// The interface's number of an HTTP method text (8 for methods it has no number for).
uint32_t MethodNumber(std::string_view method);

struct EndpointRoute {
  const EndpointEntry* entry;
  std::string method;  // empty: any method
  PathTemplate path;
};

class RouteTable {
 public:
  RouteTable() = default;
  explicit RouteTable(const ApiDescription* api);

  struct Lookup {
    const EndpointRoute* route = nullptr;  // set when method and path match
    bool path_known = false;               // some route has this path
    std::vector<std::string> allowed;      // methods of the routes with this path
  };

  // The route with the fewest parameters wins, then the first registered one.
  Lookup Find(std::string_view method, std::string_view path) const;
  const std::vector<EndpointRoute>& routes() const { return routes_; }

 private:
  std::vector<EndpointRoute> routes_;
};

}  // namespace arx::devhost
