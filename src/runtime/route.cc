/*
 * Compiles path templates into text and capture parts and matches request paths against them.
 * Compile records the parts and the capture names in the same order, which Match relies on to pair
 * names with captured text. Match returns captures as they stand in the path; PercentDecode is a
 * separate step. NormalizeTemplate is separate too, and Compile does not call it.
 */
#include "runtime/route.h"

#include <cctype>

namespace arx::runtime {

std::string Route::NormalizeTemplate(std::string_view path_template) {
  std::string out(path_template);
  // The size check keeps the root "/" intact, and just one slash is removed: "/a//" becomes "/a/".
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Route Route::Compile(std::string_view path_template) {
  Route route;
  route.template_ = std::string(path_template);
  // Without a capture the route stays literal, and Match compares the whole path.
  if (path_template.find('{') == std::string_view::npos) return route;
  route.literal_ = false;
  std::string text;
  auto flush = [&] {
    if (!text.empty()) route.parts_.push_back({PartKind::kText, std::move(text)});
    // A moved-from string has no specified content, so it is cleared before reuse.
    text.clear();
  };
  size_t i = 0;
  while (i < path_template.size()) {
    char c = path_template[i];
    if (c != '{') {
      text.push_back(c);
      ++i;
      continue;
    }
    size_t close = path_template.find('}', i + 1);
    // Without a closing brace the name runs to the end of the template, and the loop then stops.
    if (close == std::string_view::npos) close = path_template.size();
    std::string_view name = path_template.substr(i + 1, close - i - 1);
    PartKind kind = PartKind::kSegment;
    // "{id}" stops at the next slash, while "{+id}" may take slashes too.
    if (!name.empty() && name[0] == '+') {
      kind = PartKind::kRest;
      name.remove_prefix(1);
    } else if (!name.empty() && name[0] == '#') {
      kind = PartKind::kRest;
      name.remove_prefix(1);
      // The '#' joins the text before the capture, so "/a{#x}" needs "/a#" in the path and x
      // starts after it.
      text.push_back('#');
    }
    flush();
    route.parts_.push_back({kind, {}});
    route.names_.emplace_back(name);
    i = close + 1;
  }
  flush();
  return route;
}

// Captures are greedy and may be empty. For "/a/{x}-{y}" and "/a/1-2-3", x first takes "1-2-3",
// then gives up characters until "-" fits after "1-2", which leaves "3" for y.
bool Route::Match(std::string_view path, Captures* captures) const {
  if (literal_) {
    if (path != template_) return false;
    if (captures) captures->clear();
    return true;
  }
  // Backtracking over the parts with an explicit stack: for each capture the
  // length it currently tries, longest first.
  struct Frame {
    size_t part;
    size_t start;
    size_t length;
  };
  std::vector<Frame> stack;
  size_t part = 0;
  size_t pos = 0;
  for (;;) {
    bool failed = false;
    if (part == parts_.size()) {
      if (pos == path.size()) break;
      failed = true;
    } else if (parts_[part].kind == PartKind::kText) {
      const std::string& t = parts_[part].text;
      // pos never passes the end of the path, which compare needs, as it throws beyond it.
      if (path.compare(pos, t.size(), t) == 0 && path.size() - pos >= t.size()) {
        pos += t.size();
        ++part;
        continue;
      }
      failed = true;
    } else {
      size_t longest = path.size() - pos;
      if (parts_[part].kind == PartKind::kSegment) {
        size_t slash = path.find('/', pos);
        if (slash != std::string_view::npos) longest = slash - pos;
      }
      stack.push_back({part, pos, longest});
      pos += longest;
      ++part;
      continue;
    }
    if (failed) {
      // Shorten the innermost capture that can still give up a character.
      while (!stack.empty() && stack.back().length == 0) stack.pop_back();
      if (stack.empty()) return false;
      Frame& f = stack.back();
      --f.length;
      // Matching resumes right after the shortened capture; the later ones were popped and will be
      // tried afresh.
      part = f.part + 1;
      pos = f.start + f.length;
    }
  }
  if (captures) {
    captures->clear();
    // The stack holds one frame per capture in template order, so index i fits names_[i].
    for (size_t i = 0; i < stack.size(); ++i)
      captures->emplace_back(names_[i], std::string(path.substr(stack[i].start, stack[i].length)));
  }
  return true;
}

std::string Route::PercentDecode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 16;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Since plus means a space, a real plus has to arrive as "%2B": 2 * 16 + 11 = 43.
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (text.size() - i > 2) {
        out.push_back(static_cast<char>((digit(text[i + 1]) * 16 + digit(text[i + 2])) & 0xff));
        i += 2;
      }
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// "GET" with "/a-b/v1/{id}" gives "GetABV1ById": separators vanish and raise the next letter, and
// an opening brace adds "By".
std::string Route::FunctionName(std::string_view method_text, std::string_view path_template) {
  std::string source;
  for (size_t i = 0; i < method_text.size(); ++i)
    source.push_back(
        i == 0 ? method_text[i]
               : static_cast<char>(std::tolower(static_cast<unsigned char>(method_text[i]))));
  source += '/';
  source.append(path_template);
  std::string name;
  bool upper = false;
  for (char c : source) {
    switch (c) {
      case '!':
      case '+':
      case '-':
      case '.':
      case '/':
      case '_':
        upper = true;
        break;
      case '{':
        name += "By";
        upper = true;
        break;
      case '}':
        break;
      default:
        name.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
        upper = false;
    }
  }
  return name;
}

}  // namespace arx::runtime
