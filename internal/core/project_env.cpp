/*
 * Turns KEY=VALUE text into ordered pairs and replaces variables inside compose values.
 * ParseDotEnv walks the text with one position that the quoted and unquoted readers move forward,
 * so a quoted value may run over several lines. Interpolate copies plain text and hands each
 * variable to expand, which calls Interpolate again on a default or alternative, so these may hold
 * variables themselves. Neither keeps state between calls: values come from the lookup passed in,
 * and the first error ends the work and is returned.
 */
#include "internal/core/project_env.hpp"

#include <cctype>

#include "internal/pkg/utils/strings.hpp"

namespace kv::core {
namespace {

bool nameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A double-quoted value from just after its opening quote; `pos` ends after
// the closing one.
Result<std::string> doubleQuoted(const std::string& text, std::size_t& pos) {
  std::string value;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '"') {
      ++pos;
      return value;
    }
    if (c == '\\' && pos + 1 < text.size()) {
      const char n = text[++pos];
      value += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
      continue;
    }
    value += c;
  }
  return fail("a double quote is not closed");
}

// Takes the text up to the next single quote literally, newlines included. There is no escape, so
// the value cannot hold a single quote.
Result<std::string> singleQuoted(const std::string& text, std::size_t& pos) {
  const auto end = text.find('\'', pos);
  if (end == std::string::npos) return fail("a single quote is not closed");
  std::string value = text.substr(pos, end - pos);
  pos = end + 1;
  return value;
}

std::string unquoted(const std::string& text, std::size_t& pos) {
  auto end = text.find('\n', pos);
  if (end == std::string::npos) end = text.size();
  std::string value = text.substr(pos, end - pos);
  // The position stays on the newline, not after it, because ParseDotEnv looks for the line's end
  // from here; one step further would swallow the next entry.
  pos = end;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A # starts a comment only at the start or after a blank: a#b is kept whole, while "a #b"
    // becomes "a".
    if (value[i] == '#' && (i == 0 || value[i - 1] == ' ' || value[i - 1] == '\t')) {
      value.resize(i);
      break;
    }
  }
  return utils::TrimSpace(value);
}

// The body of ${...}: a name, then nothing or one of the operators.
Result<std::string> expand(std::string_view body, const EnvLookup& lookup) {
  std::size_t n = 0;
  while (n < body.size() && nameChar(body[n])) ++n;
  // For VAR:-x the name is VAR and the rest is ":-x"; the colon is then taken off, leaving
  // operator - and argument x.
  const std::string name(body.substr(0, n));
  if (name.empty() || !nameStart(name[0])) return failf("${%s} is not a variable", std::string(body));
  std::string_view rest = body.substr(n);
  const std::optional<std::string> value = lookup(name);
  if (rest.empty()) {
    if (!value) return failf("${%s} has no value: it is neither in the environment nor in .env", name);
    // The value goes in as it is: a $ inside it is not interpolated again.
    return *value;
  }
  const bool colon = rest.front() == ':';
  if (colon) rest.remove_prefix(1);
  if (rest.empty()) return failf("${%s} is not a valid interpolation", std::string(body));
  const char op = rest.front();
  const std::string_view arg = rest.substr(1);
  // With the colon an empty value counts as unset. For VAR set to "", ${VAR:-x} gives x but
  // ${VAR-x} gives the empty string.
  const bool set = value && (!colon || !value->empty());
  switch (op) {
    case '-':
      return set ? *value : Interpolate(arg, lookup);
    case '?':
      if (set) return *value;
      // The message is used as written, without interpolation.
      return failf("%s is required: %s", name, arg.empty() ? "it has no value" : std::string(arg));
    case '+':
      return set ? Interpolate(arg, lookup) : Result<std::string>(std::string());
    default:
      return failf("${%s} is not a valid interpolation", std::string(body));
  }
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(const std::string& text,
                                                                   const std::string& what) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  int line = 1;
  while (pos < text.size()) {
    auto eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string head = utils::TrimSpace(text.substr(pos, eol - pos));
    if (head.empty() || head.front() == '#') {
      pos = eol + 1;
      ++line;
      continue;
    }
    const std::size_t start = pos + text.substr(pos, eol - pos).find_first_not_of(" \t");
    std::size_t at = start;
    if (text.compare(at, 7, "export ") == 0) at = text.find_first_not_of(" \t", at + 7);
    const auto eq = text.find('=', at);
    // An = found beyond this line's end belongs to a later entry.
    if (eq == std::string::npos || eq > eol) {
      pos = eol + 1;  // a bare name sets nothing
      ++line;
      continue;
    }
    const std::string key = utils::TrimSpace(text.substr(at, eq - at));
    if (key.empty() || !nameStart(key[0]) ||
        key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-") != std::string::npos) {
      return failf("%s line %d: %s is not a variable name", what, line, key);
    }
    // Skips blanks but not the newline, so an empty "A=" does not take the next line as its value.
    pos = eq + 1;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    Result<std::string> value = std::string();
    if (pos < text.size() && text[pos] == '"') {
      value = doubleQuoted(text, ++pos);
    } else if (pos < text.size() && text[pos] == '\'') {
      value = singleQuoted(text, ++pos);
    } else {
      value = unquoted(text, pos);
    }
    // The line number has not moved yet, so an unclosed quote is reported at the line where its
    // entry begins.
    if (!value) return failf("%s line %d: %s", what, line, value.error().message());
    // Counts the newlines within the entry: a value over three lines adds 2 here, and the
    // increment below adds the last line's own end.
    for (std::size_t i = start; i < pos && i < text.size(); ++i) line += text[i] == '\n';
    out.emplace_back(key, std::move(*value));
    // Whatever follows a closing quote on its line is dropped, such as a trailing comment.
    eol = text.find('\n', pos);
    pos = eol == std::string::npos ? text.size() : eol + 1;
    ++line;
  }
  return out;
}

Result<std::string> Interpolate(std::string_view text, const EnvLookup& lookup) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '$' || i + 1 == text.size()) {
      out += text[i++];
      continue;
    }
    const char next = text[i + 1];
    if (next == '$') {
      out += '$';
      i += 2;
    } else if (next == '{') {
      // Counting braces finds the end of nested forms such as ${A:-${B}}. The loop leaves j one
      // past the closing brace, hence the length j - i - 3: for ${A}, i is 0, j is 4 and the body
      // is 1 character.
      std::size_t depth = 1, j = i + 2;
      for (; j < text.size() && depth > 0; ++j) {
        if (text[j] == '{') ++depth;
        if (text[j] == '}') --depth;
      }
      if (depth > 0) return failf("\"%s\" opens ${ without closing it", std::string(text));
      KV_ASSIGN_OR_RETURN(const std::string value, expand(text.substr(i + 2, j - i - 3), lookup));
      out += value;
      i = j;
    } else if (nameStart(next)) {
      std::size_t j = i + 1;
      while (j < text.size() && nameChar(text[j])) ++j;
      KV_ASSIGN_OR_RETURN(const std::string value, expand(text.substr(i + 1, j - i - 1), lookup));
      out += value;
      i = j;
    } else {
      // A $ before anything else is plain text, so "$5" stays "$5".
      out += text[i++];
    }
  }
  return out;
}

}  // namespace kv::core
