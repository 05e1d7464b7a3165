// The route of an endpoint's path template, and matching request paths to it.
//
// A template without "{" is a literal route compared exactly. Otherwise each
// parameter matches as follows and the whole path must match:
//   {name}   any text without "/"
//   {+name}  any text
//   {#name}  "#" followed by any text
// Parameters take as much as they can while the rest still matches (the first
// match a greedy regular expression would find), without recursing per byte, so
// long paths cannot exhaust the stack.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace arx::runtime {

class Route {
 public:
  using Captures = std::vector<std::pair<std::string, std::string>>;

  // A registered template loses its trailing "/" unless it is "/".
  static std::string NormalizeTemplate(std::string_view path_template);

  static Route Compile(std::string_view path_template);

  // On a match, fills `captures` with (parameter name, raw captured text) in
  // template order.
  bool Match(std::string_view path, Captures* captures) const;

  bool literal() const { return literal_; }
  const std::vector<std::string>& parameter_names() const { return names_; }

  // "+" becomes a space; "%" and two characters become one byte (a non-hex
  // character counts as 16, the sum is kept to 8 bits); a "%" with fewer than two
  // characters after it is dropped.
  static std::string PercentDecode(std::string_view text);

  // "Get", "Post", ... followed by the path template, with "!+-./_" dropped and
  // capitalising the next character, "{" written as "By" and capitalising the
  // next character, and "}" dropped: GET /arx-chat/v1/friends/{id} gives
  // GetArxChatV1FriendsById.
  static std::string FunctionName(std::string_view method_text, std::string_view path_template);

 private:
  enum class PartKind { kText, kSegment, kRest };
  struct Part {
    PartKind kind;
    std::string text;  // kText
  };

  bool literal_ = true;
  std::string template_;
  std::vector<Part> parts_;
  std::vector<std::string> names_;
};

}  // namespace arx::runtime
