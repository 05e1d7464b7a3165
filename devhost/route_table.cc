#include "devhost/route_table.h"

#include <algorithm>

namespace arx::devhost {

PathTemplate::PathTemplate(std::string_view text) : text_(text) {
  if (text_.size() > 1 && text_.back() == '/') text_.pop_back();
  std::string_view rest = text_;
  std::string literal;
  while (!rest.empty()) {
    size_t open = rest.find('{');
    size_t close = open == std::string_view::npos ? open : rest.find('}', open);
    if (close == std::string_view::npos) {
      literal.append(rest);
      break;
    }
    literal.append(rest.substr(0, open));
    if (!literal.empty()) pieces_.push_back({Piece::kLiteral, std::move(literal)});
    literal.clear();
    std::string name(rest.substr(open + 1, close - open - 1));
    Piece::Kind kind = Piece::kSegment;
    if (!name.empty() && (name[0] == '+' || name[0] == '#')) {
      kind = name[0] == '+' ? Piece::kRest : Piece::kFragment;
      name.erase(0, 1);
    }
    parameters_.push_back(name);
    pieces_.push_back({kind, std::move(name)});
    rest = rest.substr(close + 1);
  }
  if (!literal.empty()) pieces_.push_back({Piece::kLiteral, std::move(literal)});
}

bool PathTemplate::Matches(std::string_view path) const { return MatchFrom(0, path); }

bool PathTemplate::MatchFrom(size_t index, std::string_view rest) const {
  if (index == pieces_.size()) return rest.empty();
  const Piece& piece = pieces_[index];
  switch (piece.kind) {
    case Piece::kLiteral:
      return rest.substr(0, piece.text.size()) == piece.text &&
             MatchFrom(index + 1, rest.substr(piece.text.size()));
    case Piece::kFragment:
      if (rest.empty() || rest[0] != '#') return false;
      rest.remove_prefix(1);
      [[fallthrough]];
    case Piece::kRest:
    case Piece::kSegment: {
      size_t limit = rest.size();
      if (piece.kind == Piece::kSegment) limit = std::min(limit, rest.find('/'));
      // Longest capture first, as a greedy regular expression would.
      for (size_t n = limit + 1; n-- > 0;) {
        if (MatchFrom(index + 1, rest.substr(n))) return true;
      }
      return false;
    }
  }
  return false;
}

std::string PathTemplate::OpenApiPath() const {
  std::string out;
  for (const Piece& piece : pieces_) {
    if (piece.kind == Piece::kLiteral) {
      out += piece.text;
    } else {
      out += '{' + piece.text + '}';
    }
  }
  return out.empty() ? "/" : out;
}

std::string MethodText(uint32_t method, const char* method_name) {
  switch (method) {
    case kNativeMethodDelete:
      return "DELETE";
    case kNativeMethodGet:
      return "GET";
    case kNativeMethodHead:
      return "HEAD";
    case kNativeMethodOptions:
      return "OPTIONS";
    case kNativeMethodPatch:
      return "PATCH";
    case kNativeMethodPost:
      return "POST";
    case kNativeMethodPut:
      return "PUT";
    case kNativeMethodOther:
      return method_name == nullptr ? std::string() : std::string(method_name);
    default:
      return std::string();
  }
}

uint32_t MethodNumber(std::string_view method) {
  static constexpr std::string_view kNames[] = {"",        "DELETE", "GET",  "HEAD",
                                                "OPTIONS", "PATCH",  "POST", "PUT"};
  for (uint32_t i = 1; i < 8; ++i) {
    if (kNames[i] == method) return i;
  }
  return kNativeMethodOther;
}

RouteTable::RouteTable(const ApiDescription* api) {
  if (api == nullptr) return;
  uint32_t count = 0;
  for (const EndpointEntry* entry = api->endpoints; entry != nullptr && count < api->endpointCount;
       entry = entry->next, ++count) {
    if (entry->pathTemplate == nullptr || entry->invoke == nullptr) continue;
    routes_.push_back(
        {entry, MethodText(entry->method, entry->methodText), PathTemplate(entry->pathTemplate)});
  }
}

RouteTable::Lookup RouteTable::Find(std::string_view method, std::string_view path) const {
  Lookup lookup;
  for (const EndpointRoute& route : routes_) {
    if (!route.path.Matches(path)) continue;
    lookup.path_known = true;
    // A path that a literal route names goes there, even when a template
    // registered before it (/conversations/{id}) would also take it
    // (/conversations/active): fewer parameters win, then the earlier route.
    if ((route.method.empty() || route.method == method) &&
        (lookup.route == nullptr ||
         route.path.parameters().size() < lookup.route->path.parameters().size())) {
      lookup.route = &route;
    }
    std::string allowed = route.method.empty() ? "*" : route.method;
    if (std::find(lookup.allowed.begin(), lookup.allowed.end(), allowed) == lookup.allowed.end()) {
      lookup.allowed.push_back(allowed);
    }
  }
  return lookup;
}

}  // namespace arx::devhost
