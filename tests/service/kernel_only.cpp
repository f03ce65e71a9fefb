#include "tests/service/kernel_only.hpp"

#include <cstdlib>
#include <sstream>

#include "internal/pkg/utils/strings.hpp"

namespace kv::testsupport::session {
namespace {

constexpr const char* kEngineOnly = "/usr/local/bin";

// Standard error merged into the output, except for a JSON document.
Outcome korvanta(const WorkDir& work, const fs::path& dir, std::vector<std::string> args, bool engineOnly,
                 Output stderrMode = Output::Merge) {
  std::vector<std::pair<std::string, std::string>> env;
  if (engineOnly) env.emplace_back("PATH", kEngineOnly);
  auto r = kv::utils::DefaultRunner().Run({.program = (work.path() / "korvanta").string(),
                                           .args = std::move(args),
                                           .stdoutMode = Output::Capture,
                                           .stderrMode = stderrMode,
                                           .workDir = dir.string(),
                                           .extraEnv = env});
  if (!r) return {-1, 0, r.error().message()};
  return {r->exitCode, r->termSignal, r->out};
}

// The rows of a report section: from under its heading's rule to the closing one.
std::string section(const std::string& out, const std::string& title) {
  // The heading is coloured only on a terminal; these runs write to a pipe.
  auto at = out.find("\n" + title + "\n");
  if (at == std::string::npos) at = out.find(title + "\x1b[0m\n");
  if (at == std::string::npos) return "";
  if (out[at] == '\n') ++at;
  const auto rows = out.find('\n', out.find('\n', at) + 1) + 1;
  return out.substr(rows, out.find("─", rows) - rows);
}

// The value of a "  Label:   value" row.
std::string row(const std::string& out, const std::string& label) {
  const auto at = out.find("  " + label + " ");
  if (at == std::string::npos) return "";
  const auto value = out.find_first_not_of(' ', at + 2 + label.size());
  return out.substr(value, out.find('\n', value) - value);
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

std::string secondLine(const std::string& text) {
  const auto nl = text.find('\n');
  return nl == std::string::npos ? "" : text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
}

// What the tools the report once ran say, read by the test with the full PATH.
struct ToolFacts {
  std::string address, memory, disk, cpu, os;
};

std::string firstWord(const std::string& text) {
  const auto w = words(text);
  return w.empty() ? "" : w.front();
}

ToolFacts askTheTools() {
  ToolFacts t;
  t.address = firstWord(run("hostname", {"-I"}).output);
  if (auto w = words(secondLine(run("free", {"-g"}).output)); w.size() >= 7)
    t.memory = w[1] + " GB (Available: " + w[6] + " GB)";
  if (auto w = words(secondLine(run("df", {"-h", "/"}).output)); w.size() >= 6)
    t.disk = w[1] + " (Used: " + w[2] + ", Available: " + w[3] + ", Use%: " + w[4] + ")";
  const std::string lscpu = run("lscpu", {}).output;
  if (const auto at = lscpu.find("Model name:"); at != std::string::npos) {
    const std::string model = kv::utils::TrimSpace(lscpu.substr(at + 11, lscpu.find('\n', at) - at - 11));
    t.cpu = model + " (" + firstWord(run("nproc", {}).output) + " cores)";
  }
  const std::string release = slurp("/etc/os-release");
  if (const auto at = release.find("PRETTY_NAME=\""); at != std::string::npos)
    t.os = release.substr(at + 13, release.find('"', at + 13) - at - 13);
  return t;
}

void expectTheReportsAgree(const WorkDir& work) {
  const ToolFacts before = askTheTools();
  const Outcome full = korvanta(work, work.path(), {"report"}, false);
  const Outcome bare = korvanta(work, work.path(), {"report"}, true);
  const ToolFacts after = askTheTools();
  ASSERT_EQ(full.status, 0) << full.output;
  ASSERT_EQ(bare.status, 0) << bare.output;
  for (const std::string& out : {full.output, bare.output}) {
    SCOPED_TRACE(out);
    EXPECT_EQ(row(out, "Host IP:"), before.address);
    EXPECT_EQ(row(out, "OS Version:"), before.os);
    EXPECT_EQ(row(out, "CPU:"), before.cpu);
    // Free memory and used disk move while the application runs: the free
    // figure may cross a whole GiB between two readings.
    const auto memory = words(row(out, "Memory:")), tools = words(before.memory);
    ASSERT_EQ(memory.size(), 5u) << row(out, "Memory:");
    ASSERT_EQ(tools.size(), 5u) << before.memory;
    EXPECT_EQ(memory[0], tools[0]);  // the total
    EXPECT_LE(std::abs(std::stoll(memory[3]) - std::stoll(tools[3])), 1) << before.memory;
    const std::string disk = row(out, "Disk:");
    EXPECT_TRUE(disk == before.disk || disk == after.disk) << before.disk << " / " << after.disk;
    EXPECT_EQ(row(out, "Hw UUID:").size(), 36u);
  }
  EXPECT_EQ(row(bare.output, "Hw UUID:"), row(full.output, "Hw UUID:"));
  for (const char* title : {"Loaded Images", "Database Configuration", "Registry Images"})
    EXPECT_EQ(section(bare.output, title), section(full.output, title)) << title;
  EXPECT_NE(section(bare.output, "Registry Images").find("\"mysql-amd64\""), std::string::npos) << bare.output;
  EXPECT_NE(section(bare.output, "Database Configuration").find("MariaDB"), std::string::npos) << bare.output;
  for (const char* tool : {"Docker:", "Docker Compose:", "Registry:", "JQ:"}) {
    EXPECT_NE(row(bare.output, tool), "-") << tool;
    EXPECT_EQ(row(bare.output, tool), row(full.output, tool)) << tool;
  }
}

void expectTheJSONAgrees(const WorkDir& work) {
  // Without systemctl the service checks fail, so the two exit statuses may
  // differ; the facts may not.
  const Outcome full = korvanta(work, work.path(), {"report", "--json"}, false, Output::Discard);
  const Outcome bare = korvanta(work, work.path(), {"report", "--json"}, true, Output::Discard);
  auto fullDoc = nlohmann::json::parse(full.output, nullptr, false);
  auto bareDoc = nlohmann::json::parse(bare.output, nullptr, false);
  ASSERT_TRUE(fullDoc.is_object()) << full.output;
  ASSERT_TRUE(bareDoc.is_object()) << bare.output;
  for (const char* key : {"images", "registry", "database"}) EXPECT_EQ(bareDoc[key], fullDoc[key]) << key;
  EXPECT_FALSE(bareDoc["images"].empty());
  // The engine's, compose's, the registry's and jq's versions; the service
  // states are systemctl's to tell, and git is the host's own.
  for (std::size_t i = 0; i < fullDoc["components"].size(); ++i) {
    const auto& f = fullDoc["components"][i];
    if (f["name"] == "git") continue;
    EXPECT_EQ(bareDoc["components"][i]["version"], f["version"]) << f.dump();
    EXPECT_NE(f["version"], "") << f.dump();
  }
}

// A command's start-up needs no program: the same answer either way.
void expectTheStartUpAgrees(const WorkDir& work) {
  const fs::path empty = work.path() / "no-compose-file";
  fs::create_directories(empty);
  korvanta(work, empty, {}, false);  // the first run writes the configuration and says so
  for (std::vector<std::string> args : {std::vector<std::string>{"version"}, {"app", "stop"}}) {
    const Outcome full = korvanta(work, empty, args, false);
    const Outcome bare = korvanta(work, empty, args, true);
    EXPECT_EQ(bare.status, full.status) << args.back() << "\n" << bare.output;
    EXPECT_EQ(bare.output, full.output) << args.back();
  }
}

}  // namespace

void ExpectTheKernelSuffices(const WorkDir& work) {
  // What the report once ran is not there: only the install's programs are.
  for (const char* program : {"cat", "hostname", "free", "df", "lscpu", "nproc", "uname", "curl", "sh", "awk", "lsblk"})
    EXPECT_FALSE(fs::exists(fs::path(kEngineOnly) / program)) << program;
  expectTheReportsAgree(work);
  expectTheJSONAgrees(work);
  expectTheStartUpAgrees(work);
}

}  // namespace kv::testsupport::session
