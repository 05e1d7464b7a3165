// Routes of the plugin's endpoints, built from its ApiDescription: which EndpointEntry
// serves a method and a (still percent-encoded) path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plx/host_interface.h"

namespace arx::devhost {

// A path template such as /arx-chat/v1/friends/{id}: {name} matches within one segment,
// {+name} matches anything, {#name} matches "#" followed by anything.
//
// Matching walks the path once, keeping the set of template positions that the text read so
// far can have reached, so its time grows with the path's length times the captures in a row
// at any point, never exponentially with the captures.
class PathTemplate {
 public:
  // The template of `text`; nothing, with the reason in `error`, for one that the plugin's
  // router would read otherwise than this matcher (an unclosed "{").
  static std::optional<PathTemplate> Parse(std::string_view text, std::string* error);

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
  // One step of the matcher: a byte to match, or a capture that takes any number of bytes
  // (any but "/" for a segment capture).
  struct Step {
    enum Kind { kByte, kSegment, kRest } kind;
    char byte;
  };

  PathTemplate() = default;
  // Adds position `at` to `set`, and the positions past the captures that follow it, since
  // a capture may be empty. `mark` holds, per position, the stamp of the set it is in.
  void Reach(size_t at, uint32_t stamp, std::vector<uint32_t>& mark,
             std::vector<size_t>& set) const;

  std::string text_;
  std::vector<Piece> pieces_;
  std::vector<Step> steps_;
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
  // Endpoints left out because the matcher cannot take their template, each with its reason.
  const std::vector<std::string>& refused() const { return refused_; }

 private:
  std::vector<EndpointRoute> routes_;
  std::vector<std::string> refused_;
};

}  // namespace arx::devhost
