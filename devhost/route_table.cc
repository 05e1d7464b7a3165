#include "devhost/route_table.h"

#include <algorithm>

namespace arx::devhost {

std::optional<PathTemplate> PathTemplate::Parse(std::string_view text, std::string* error) {
  PathTemplate result;
  result.text_ = std::string(text);
  std::string& own = result.text_;
  if (own.size() > 1 && own.back() == '/') own.pop_back();
  std::string_view rest = own;
  std::string literal;
  auto add_literal = [&] {
    for (char c : literal) result.steps_.push_back({Step::kByte, c});
    if (!literal.empty()) result.pieces_.push_back({Piece::kLiteral, std::move(literal)});
    literal.clear();
  };
  while (!rest.empty()) {
    size_t open = rest.find('{');
    if (open == std::string_view::npos) {
      literal.append(rest);
      break;
    }
    size_t close = rest.find('}', open);
    if (close == std::string_view::npos) {
      // The plugin's router takes the rest as a parameter's name, a reading no sane
      // template relies on.
      *error = "unclosed '{' at offset " + std::to_string(own.size() - rest.size() + open);
      return std::nullopt;
    }
    literal.append(rest.substr(0, open));
    add_literal();
    std::string name(rest.substr(open + 1, close - open - 1));
    Piece::Kind kind = Piece::kSegment;
    if (!name.empty() && (name[0] == '+' || name[0] == '#')) {
      kind = name[0] == '+' ? Piece::kRest : Piece::kFragment;
      name.erase(0, 1);
    }
    if (kind == Piece::kFragment) result.steps_.push_back({Step::kByte, '#'});
    result.steps_.push_back({kind == Piece::kSegment ? Step::kSegment : Step::kRest, 0});
    result.parameters_.push_back(name);
    result.pieces_.push_back({kind, std::move(name)});
    rest = rest.substr(close + 1);
  }
  add_literal();
  return result;
}

void PathTemplate::Reach(size_t at, uint32_t stamp, std::vector<uint32_t>& mark,
                         std::vector<size_t>& set) const {
  for (;; ++at) {
    // Reached before in this set: so were the positions after it.
    if (mark[at] == stamp) return;
    mark[at] = stamp;
    set.push_back(at);
    if (at == steps_.size() || steps_[at].kind == Step::kByte) return;
  }
}

bool PathTemplate::Matches(std::string_view path) const {
  // Most routes fail on their first literal: no need to set up the walk for them.
  if (parameters_.empty()) return path == text_;
  if (pieces_.front().kind == Piece::kLiteral &&
      path.substr(0, pieces_.front().text.size()) != pieces_.front().text) {
    return false;
  }
  // Positions 0 to steps_.size(); the last one means the whole template is matched. Every
  // position is in a set once, so each byte costs at most the positions alive.
  std::vector<uint32_t> mark(steps_.size() + 1, 0);
  std::vector<size_t> now;
  std::vector<size_t> next;
  uint32_t stamp = 1;
  Reach(0, stamp, mark, now);
  for (char c : path) {
    ++stamp;
    next.clear();
    for (size_t at : now) {
      if (at == steps_.size()) continue;
      const Step& step = steps_[at];
      if (step.kind == Step::kByte) {
        if (step.byte == c) Reach(at + 1, stamp, mark, next);
      } else if (step.kind == Step::kRest || c != '/') {
        Reach(at, stamp, mark, next);  // the capture takes this byte too
      }
    }
    if (next.empty()) return false;
    now.swap(next);
  }
  return mark[steps_.size()] == stamp;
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
    std::string method = MethodText(entry->method, entry->methodText);
    std::string error;
    std::optional<PathTemplate> path = PathTemplate::Parse(entry->pathTemplate, &error);
    if (!path) {
      refused_.push_back((method.empty() ? "*" : method) + " " + entry->pathTemplate + ": " +
                         error);
      continue;
    }
    routes_.push_back({entry, std::move(method), std::move(*path)});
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
