#include "internal/pkg/utils/redact.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kv::utils {
namespace {

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isUpper(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }
bool isLower(char c) { return std::islower(static_cast<unsigned char>(c)) != 0; }

// The name's parts in lower case: split at anything not a letter or digit,
// and where a lower-case letter meets an upper-case one (apiKey).
std::vector<std::string> partsOf(std::string_view name) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!isAlnum(c) || (i > 0 && isLower(name[i - 1]) && isUpper(c))) {
      if (!parts.back().empty()) parts.emplace_back();
      if (!isAlnum(c)) continue;
    }
    parts.back() += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return parts;
}

bool endsWith(std::string_view s, std::string_view end) { return s.size() >= end.size() && s.ends_with(end); }

bool partIsSecret(std::string_view part) {
  // Short words only as a whole part or its end: PATH, patch and keyring are
  // not secrets; MYSQL_PWD, GH_PAT and apikeys are.
  if (part == "pat" || part == "pats") return true;
  for (std::string_view end : {"pwd", "key", "keys"})
    if (endsWith(part, end)) return true;
  for (std::string_view word : {"pass", "token", "secret", "credential"})
    if (part.find(word) != std::string_view::npos) return true;
  return false;
}

bool inScheme(char c) { return isAlnum(c) || c == '+' || c == '.' || c == '-'; }
bool endsUserInfo(char c) { return c == '/' || c == '@' || std::isspace(static_cast<unsigned char>(c)); }

}  // namespace

bool NamesSecret(std::string_view name) {
  for (const auto& part : partsOf(name))
    if (!part.empty() && partIsSecret(part)) return true;
  return false;
}

std::string RedactURLCredentials(std::string text) {
  for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    std::size_t begin = at;
    while (begin > 0 && inScheme(text[begin - 1])) --begin;
    while (begin < at && !std::isalpha(static_cast<unsigned char>(text[begin]))) ++begin;
    if (begin == at) continue;
    std::size_t colon = at + 3;
    while (colon < text.size() && !endsUserInfo(text[colon]) && text[colon] != ':') ++colon;
    if (colon >= text.size() || text[colon] != ':') continue;
    std::size_t end = colon + 1;
    while (end < text.size() && !endsUserInfo(text[end])) ++end;
    if (end >= text.size() || text[end] != '@') continue;
    text.replace(colon + 1, end - colon - 1, "***");
  }
  return text;
}

std::string RedactSecrets(std::string_view input) {
  std::string text = RedactURLCredentials(std::string(input));
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t wordEnd = std::min(text.find_first_of(" \t\n", i), text.size());
    std::string_view word(text.data() + i, wordEnd - i);
    const std::size_t eq = word.find('=');
    if (eq != std::string_view::npos && eq > 0 && NamesSecret(word.substr(0, eq)) && eq + 1 < word.size()) {
      out.append(word.substr(0, eq + 1)).append("***");
    } else {
      out.append(word);
    }
    if (wordEnd < text.size()) out += text[wordEnd];
    i = wordEnd + 1;
  }
  return out;
}

}  // namespace kv::utils
