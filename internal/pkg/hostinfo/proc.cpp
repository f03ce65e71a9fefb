// The parsers of the text files: /proc/meminfo, /proc/cpuinfo, os-release.
#include <charconv>
#include <utility>

#include "internal/pkg/hostinfo/hostinfo.hpp"
#include "internal/pkg/utils/strings.hpp"
#include "internal/pkg/utils/files.hpp"

namespace kv::hostinfo {
namespace {

// Calls each(line) for every line of text, without its line feed.
template <class Each>
void forEachLine(std::string_view text, Each each) {
  // A final line feed adds no empty line: "a\nb\n" gives a and b, while a blank line in the middle
  // is passed on as an empty view.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Without a line feed nl is npos and substr takes the rest, so an unfinished last line is
    // still delivered.
    each(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// "key : value" of /proc files: the key and value trimmed; nullopt without a colon.
std::optional<std::pair<std::string, std::string>> keyValue(std::string_view line) {
  // The split is at the first colon, so the value may hold more of them: "model name : A: B" gives
  // "A: B".
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{utils::TrimSpace(line.substr(0, colon)), utils::TrimSpace(line.substr(colon + 1))};
}

// Reads the digits at the start and ignores what follows, so "16384 kB" gives 16384. Text that
// does not start with a digit, or a number too large for 64 bits, gives nullopt.
std::optional<std::uint64_t> leadingNumber(const std::string& text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return n;
}

// Unlike leadingNumber, the whole text must be a number: "0xd0c" gives 3340, "0xd0c?" gives
// nullopt. The prefix is cut first because from_chars does not accept it.
std::optional<unsigned> hexNumber(const std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 16);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return n;
}

struct Part {
  unsigned implementer;
  unsigned part;
  const char* name;
};

// The cores servers and boards ship with, named as lscpu names them.
constexpr Part kArmParts[] = {
    {0x41, 0xd03, "Cortex-A53"},  {0x41, 0xd04, "Cortex-A35"},  {0x41, 0xd05, "Cortex-A55"},
    {0x41, 0xd07, "Cortex-A57"},  {0x41, 0xd08, "Cortex-A72"},  {0x41, 0xd09, "Cortex-A73"},
    {0x41, 0xd0a, "Cortex-A75"},  {0x41, 0xd0b, "Cortex-A76"},  {0x41, 0xd0c, "Neoverse-N1"},
    {0x41, 0xd0d, "Cortex-A77"},  {0x41, 0xd40, "Neoverse-V1"}, {0x41, 0xd41, "Cortex-A78"},
    {0x41, 0xd44, "Cortex-X1"},   {0x41, 0xd46, "Cortex-A510"}, {0x41, 0xd47, "Cortex-A710"},
    {0x41, 0xd48, "Cortex-X2"},   {0x41, 0xd49, "Neoverse-N2"}, {0x41, 0xd4a, "Neoverse-E1"},
    {0x41, 0xd4f, "Neoverse-V2"}, {0x41, 0xd80, "Cortex-A520"}, {0x41, 0xd81, "Cortex-A720"},
    {0x41, 0xd84, "Neoverse-V3"}, {0x41, 0xd8e, "Neoverse-N3"}, {0xc0, 0xac3, "Ampere-1"},
    {0xc0, 0xac4, "Ampere-1a"},
};

// Both numbers must match, since each implementer numbers its parts itself. An unreadable number
// or an unlisted pair gives "".
std::string armPartName(const std::string& implementer, const std::string& part) {
  const auto i = hexNumber(implementer);
  const auto p = hexNumber(part);
  if (!i || !p) return "";
  for (const Part& known : kArmParts) {
    if (known.implementer == *i && known.part == *p) return known.name;
  }
  return "";
}

// A double-quoted os-release value up to its closing quote, escapes undone.
std::string unquoteDouble(std::string_view v) {
  std::string out;
  for (std::size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
    // Steps over the backslash so the next character is copied as it is; an escaped quote
    // therefore does not end the value. A backslash at the very end is kept.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

}  // namespace

std::optional<Memory> ParseMeminfo(std::string_view text) {
  std::optional<std::uint64_t> total, available, free;
  forEachLine(text, [&](std::string_view line) {
    auto kv = keyValue(line);
    if (!kv) return;
    if (kv->first == "MemTotal") total = leadingNumber(kv->second);
    if (kv->first == "MemAvailable") available = leadingNumber(kv->second);
    if (kv->first == "MemFree") free = leadingNumber(kv->second);
  });
  // Only the total is required. The amounts stay in the file's own unit. With MemTotal 1000,
  // MemFree 200 and no MemAvailable the result is {1000, 200}; with neither of the last two, the
  // second number is 0.
  if (!total) return std::nullopt;
  return Memory{*total, available.value_or(free.value_or(0))};
}

CPUInfo ParseCPUInfo(std::string_view text) {
  CPUInfo info;
  std::string implementer, part;
  forEachLine(text, [&](std::string_view line) {
    auto kv = keyValue(line);
    if (!kv) return;
    // One such line stands for one logical CPU, so four of them count 4.
    if (kv->first == "processor") ++info.processors;
    // The value ends at a second colon, as the report always cut it.
    if (kv->first == "model name" && info.model.empty())
      info.model = utils::TrimSpace(kv->second.substr(0, kv->second.find(':')));
    // The first core listed supplies both numbers; later cores, which may be of another kind, do
    // not change them.
    if (kv->first == "CPU implementer" && implementer.empty()) implementer = kv->second;
    if (kv->first == "CPU part" && part.empty()) part = kv->second;
  });
  // Arm kernels often print no model name, so the part table is the fallback. The model stays
  // empty when that fails too.
  if (info.model.empty()) info.model = armPartName(implementer, part);
  return info;
}

std::optional<Memory> ReadMemory() {
  auto text = utils::ReadFile("/proc/meminfo");
  if (!text) return std::nullopt;
  return ParseMeminfo(*text);
}

CPUInfo ReadCPUInfo() {
  auto text = utils::ReadFile("/proc/cpuinfo");
  if (!text) return {};
  return ParseCPUInfo(*text);
}

std::optional<std::string> OSReleaseValue(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  forEachLine(text, [&](std::string_view line) {
    // The first match wins. The "=" must follow the key directly, so a longer key with the same
    // start is refused. When the line is just the key, substr gives an empty view and the line is
    // skipped.
    if (found || !line.starts_with(key) || line.substr(key.size(), 1) != "=") return;
    std::string_view v = line.substr(key.size() + 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    if (v.starts_with('"')) {
      found = unquoteDouble(v);
    } else if (v.starts_with('\'')) {
      v.remove_prefix(1);
      // Single quotes know no escapes. Without a closing quote find gives npos and the rest of the
      // line is taken.
      found = std::string(v.substr(0, v.find('\'')));
    } else {
      found = std::string(v);
    }
  });
  return found;
}

std::string ReadOSPrettyName() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = utils::ReadFile(path);
    if (!text) continue;
    // The first file that can be read decides: if it has no such key the result is "", and the
    // second path is not tried.
    return OSReleaseValue(*text, "PRETTY_NAME").value_or("");
  }
  return "";
}

}  // namespace kv::hostinfo
