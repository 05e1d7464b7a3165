#include "devhost/secret_mask.h"

#include <strings.h>

#include <algorithm>

namespace arx::devhost {
namespace {

bool EndsWithIgnoringCase(std::string_view text, std::string_view end) {
  return text.size() >= end.size() &&
         strncasecmp(text.data() + text.size() - end.size(), end.data(), end.size()) == 0;
}

// The end of the quoted text that opens at `at`: the index after its closing quote, or the
// text's end when it has none.
size_t QuotedEnd(std::string_view text, size_t at) {
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The end of the object or array that opens at `at`: the index after its closing bracket, or
// the text's end when it has none.
size_t NestedEnd(std::string_view text, size_t at) {
  int depth = 0;
  for (size_t i = at; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      i = QuotedEnd(text, i) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

size_t SkipBlanks(std::string_view text, size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

}  // namespace

bool IsSecretName(std::string_view name) {
  return EndsWithIgnoringCase(name, "password") || EndsWithIgnoringCase(name, "token");
}

std::string MaskSecretsInText(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t at = text.find('"'); at != std::string_view::npos; at = text.find('"', at)) {
    size_t name_end = QuotedEnd(text, at);
    std::string_view name = text.substr(at + 1, name_end - at - 2);
    size_t colon = SkipBlanks(text, name_end);
    if (name_end == text.size() || colon == text.size() || text[colon] != ':' ||
        !IsSecretName(name)) {
      ++at;  // each quote may open a name: text around JSON need not pair its quotes
      continue;
    }
    size_t value = SkipBlanks(text, colon + 1);
    size_t value_end = value;
    if (value < text.size() && text[value] == '"') {
      value_end = QuotedEnd(text, value);
      // An empty text holds no secret.
      if (value_end == value + 2 && text[value + 1] == '"') value_end = value;
    } else if (value < text.size() && (text[value] == '{' || text[value] == '[')) {
      value_end = NestedEnd(text, value);
    }
    if (value_end > value) {
      out.append(text.substr(copied, value - copied));
      out += '"';
      out += kSecretMask;
      out += '"';
      copied = value_end;
    }
    at = std::max(value_end, value);
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace arx::devhost
