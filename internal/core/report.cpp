#include "internal/core/report.hpp"

#include <mysql.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <sstream>

#include <fmt/core.h>
#include <fmt/printf.h>

#include "internal/pkg/copyright/identifier.hpp"
#include "internal/pkg/display/progress.hpp"
#include "internal/pkg/utils/signals.hpp"
#include "internal/pkg/utils/strings.hpp"

namespace kv::core {

namespace {

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (true) {
    const auto nl = s.find('\n', at);
    lines.push_back(s.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string orDash(const std::string& value) { return utils::TrimSpace(value).empty() ? "-" : value; }

std::string rule() {
  std::string r;
  for (int i = 0; i < 80; ++i) r += "─";
  return r + "\n";
}

std::string heading(const output::Output& out, const char* title) {
  return "\n" + out.Paint(output::Stream::Out, output::Colour::Cyan, title) + "\n" + rule();
}

std::string line(const std::string& label, const std::string& value, std::size_t width = 20) {
  return "  " + display::PadRight(label, width) + " " + value + "\n";
}

// The text between a line's first colon and its next one; "" without a colon.
std::string valueAfterColon(const std::string& l) {
  const auto colon = l.find(':');
  if (colon == std::string::npos) return "";
  const std::string rest = l.substr(colon + 1);
  return utils::TrimSpace(rest.substr(0, rest.find(':')));
}

// The value of the first line containing `key`; "" when none has one.
std::string firstFieldContaining(const std::string& text, const std::string& key) {
  for (const auto& l : splitLines(text)) {
    if (l.find(key) != std::string::npos) return valueAfterColon(l);
  }
  return "";
}

void initMySQLOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// One text column of the first row of a query, or nullopt.
std::optional<std::string> queryColumn(MYSQL* db, const char* sql, unsigned column) {
  if (mysql_query(db, sql) != 0) return std::nullopt;
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(db), &mysql_free_result);
  if (!res || mysql_num_fields(res.get()) <= column) return std::nullopt;
  MYSQL_ROW row = mysql_fetch_row(res.get());
  if (row == nullptr || row[column] == nullptr) return std::nullopt;
  const unsigned long* lengths = mysql_fetch_lengths(res.get());
  return std::string(row[column], lengths ? lengths[column] : std::strlen(row[column]));
}

}  // namespace

// Shared between GenerateReport and the body thread, which may outlive the
// call after an interrupt.
struct ReportManager::Run {
  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable cv;
  bool abandoned = false;

  void abandon() {
    {
      std::lock_guard lock(mu);
      abandoned = true;
    }
    cv.notify_all();
  }
};

ReportManager::ReportManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                             utils::ProcessRunner& runner)
    : config_(config),
      logger_(std::move(logger)),
      runner_(runner),
      out_(&output::Process()),
      registryBase_(config.RegistryBaseURL()),
      run_(std::make_shared<Run>()) {}

ReportManager::~ReportManager() {
  if (run_) run_->abandon();
  if (body_.joinable()) body_.join();
}

Status ReportManager::GenerateReport() {
  if (body_.joinable()) body_.join();  // a body abandoned by an earlier call
  const unsigned long since = utils::InterruptCount();
  auto run = std::make_shared<Run>();
  run_ = run;
  body_ = std::thread([this, run] {
    reportBody();
    run->done = true;
  });
  const int signal = utils::WaitUntilDoneOrInterrupted([&run] { return run->done.load(); }, since);
  if (signal == 0) {
    body_.join();
  } else {
    run->abandon();
  }
  return {};
}

bool ReportManager::abandoned() const {
  std::lock_guard lock(run_->mu);
  return run_->abandoned;
}

bool ReportManager::pause() {
  std::unique_lock lock(run_->mu);
  run_->cv.wait_for(lock, attemptPause_, [this] { return run_->abandoned; });
  return !run_->abandoned;
}

void ReportManager::emit(const std::string& section) {
  // Held across the write so that once GenerateReport has returned after an
  // interrupt, nothing more reaches the terminal: it is no longer ours.
  std::lock_guard lock(run_->mu);
  if (run_->abandoned) return;
  out_->Write(output::Stream::Out, section);
}

Result<utils::ProcessResult> ReportManager::capture(const std::string& program, std::vector<std::string> args,
                                                    bool inWorkDir) {
  utils::Command cmd{.program = program, .args = std::move(args)};
  cmd.stdoutMode = utils::Output::Capture;
  cmd.stderrMode = utils::Output::Merge;
  if (inWorkDir) cmd.workDir = workDir_;
  return runner_.run(cmd);
}

void ReportManager::reportBody() {
  logger_->Info("Generating status report...");

  std::string uuid;
  if (identifier_) {
    uuid = identifier_();
  } else if (auto id = copyright::NewHardwareIdentifier()->GetIdentifier(); id) {
    uuid = *id;
  }

  const std::string hostIP = getHostIP();
  std::string host = heading(*out_, "Host Information");
  host += line("Host IP:", orDash(hostIP));
  host += line("Hw UUID:", uuid);
  host += line("OS Version:", orDash(getOSVersion()));
  host += line("Memory:", orDash(getMemoryInfo()));
  host += line("CPU:", orDash(getCPUInfo()));
  host += line("Disk:", orDash(getDiskInfo()));
  emit(host + rule());
  if (abandoned()) return;

  const auto v = report::GetDependencyVersions(runner_);
  std::string deps = heading(*out_, "Dependency Versions");
  deps += line("Docker:", orDash(v.DockerVersion));
  deps += line("Docker Compose:", orDash(v.ComposeVersion));
  deps += line("Registry:", orDash(v.RegistryVersion));
  deps += line("JQ:", orDash(v.JQVersion));
  deps += line("Git:", orDash(v.GitVersion));
  emit(deps + rule());
  if (abandoned()) return;

  if (auditRows_) {
    std::string audit = heading(*out_, "Audit Log");
    for (const auto& [label, value] : auditRows_()) audit += line(label, orDash(value));
    emit(audit + rule());
  }

  const auto loaded = report::GetLoadedImages(registryBase_);
  if (loaded.count > 0) {
    std::string images = heading(*out_, "Loaded Images");
    for (const auto& image : loaded.images) images += line(image.Name + ":", orDash(image.Version), 28);
    emit(images + rule());
  }
  if (abandoned()) return;

  const std::string composeFile = workDir_.empty() ? "docker-compose.yml" : workDir_ + "/docker-compose.yml";
  if (auto creds = report::GetDBCredentials(composeFile); creds) {
    std::string db = heading(*out_, "Database Configuration");
    db += "  " + display::PadRight("Host:", 20) + " " + orDash(creds->Host) + " (" + orDash(getHostIP()) + ")\n";
    if (auto port = getMySQLPortFromDockerCompose(*creds); port) db += line("Port:", orDash(*port));
    db += line("User:", orDash(creds->User));
    db += line("Password:", creds->Password.empty() ? "-" : "********");
    db += line("Database:", orDash(creds->Database));
    emit(db);
    emit(line("Version:", getMySQLVersion(*creds)));
    if (abandoned()) return;
    emit(line("Plugin:", getMySQLPlugin(*creds)));
    emit(rule());
  }
  if (abandoned()) return;

  auto catalog = capture("curl", {"-s", registryBase_ + "/v2/_catalog"});
  if (catalog && catalog->ok() && !catalog->out.empty() &&
      catalog->out.find("Connection refused") == std::string::npos) {
    emit(heading(*out_, "Registry Images") + catalog->out + "\n" + rule());
  }
}

std::string ReportManager::getHostIP() {
  auto res = capture("hostname", {"-I"});
  if (!res || !res->ok()) return "";
  auto w = words(res->out);
  return w.empty() ? "" : w.front();
}

std::string ReportManager::getOSVersion() {
  auto res = capture("cat", {"/etc/os-release"});
  if (!res || !res->ok()) return "";
  for (const auto& l : splitLines(res->out)) {
    if (!l.starts_with("PRETTY_NAME=")) continue;
    std::string value = l.substr(std::strlen("PRETTY_NAME="));
    const auto b = value.find_first_not_of('"');
    if (b == std::string::npos) return "";
    return value.substr(b, value.find_last_not_of('"') - b + 1);
  }
  return "";
}

std::string ReportManager::getMemoryInfo() {
  auto res = capture("free", {"-g"});
  if (!res || !res->ok()) return "";
  const auto lines = splitLines(res->out);
  if (lines.size() < 2) return "";
  const auto w = words(lines[1]);
  if (w.size() < 7) return "";
  return fmt::format("{} GB (Available: {} GB)", w[1], w[6]);
}

std::string ReportManager::getDiskInfo() {
  auto res = capture("df", {"-h", "/"});
  if (!res || !res->ok()) return "";
  const auto lines = splitLines(res->out);
  if (lines.size() < 2) return "";
  const auto w = words(lines[1]);
  if (w.size() < 6) return "";
  return fmt::format("{} (Used: {}, Available: {}, Use%: {})", w[1], w[2], w[3], w[4]);
}

std::string ReportManager::getCPUInfo() {
  auto lscpu = capture("lscpu", {});
  std::string model;
  if (lscpu && lscpu->ok()) model = firstFieldContaining(lscpu->out, "Model name");
  if (model.empty()) {
    if (auto info = capture("cat", {"/proc/cpuinfo"}); info && info->ok()) {
      model = firstFieldContaining(info->out, "model name");
    }
  }

  std::string cores;
  if (auto nproc = capture("nproc", {}); nproc && nproc->ok()) cores = utils::TrimSpace(nproc->out);
  if (cores.empty() && lscpu && !lscpu->out.empty()) cores = firstFieldContaining(lscpu->out, "CPU(s)");
  if (cores.empty()) {
    if (auto info = capture("cat", {"/proc/cpuinfo"}); info && info->ok()) {
      int processors = 0;
      for (const auto& l : splitLines(info->out)) {
        if (l.find("processor") != std::string::npos) ++processors;
      }
      if (processors > 0) cores = std::to_string(processors);
    }
  }

  if (!model.empty() && !cores.empty()) return fmt::format("{} ({} cores)", model, cores);
  if (!model.empty()) return model;
  if (!cores.empty()) return fmt::format("CPU ({} cores)", cores);
  auto arch = capture("uname", {"-m"});
  if (!arch || !arch->ok()) return "";
  return fmt::format("CPU ({} architecture)", utils::TrimSpace(arch->out));
}

Result<PublishedAddress> ParsePublishedAddress(const std::string& output) {
  const std::string out = utils::TrimSpace(output);
  const std::string last = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  static const std::regex addressAndPort(R"(^(.*):(\d+)$)");
  std::smatch m;
  if (!std::regex_match(last, m, addressAndPort)) return failf("unexpected port output: %s", out);
  std::string host = m[1].str();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Published on every address: loopback is one of them, and the one no
  // firewall stands in front of.
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  return PublishedAddress{host, m[2].str()};
}

Result<PublishedAddress> ReportManager::getMySQLAddress() {
  auto res = capture("docker-compose", {"port", "mysql", "3306"}, true);
  if (!res) return failWrap("failed to get MySQL port", res.error());
  if (!res->ok()) return failf("failed to get MySQL port: %s", res->statusText());
  return ParsePublishedAddress(res->out);
}

Result<std::string> ReportManager::getMySQLPortFromDockerCompose(const report::DBCredentials&) {
  KV_ASSIGN_OR_RETURN(const PublishedAddress address, getMySQLAddress());
  return address.port;
}

Result<MySQLConnection> ReportManager::getMySQLConnection(const report::DBCredentials& creds) {
  if (utils::lookPath("docker-compose").empty()) return fail("docker-compose not found");
  KV_ASSIGN_OR_RETURN(const PublishedAddress address, getMySQLAddress());
  unsigned int portNumber = 0;
  try {
    portNumber = static_cast<unsigned int>(std::stoul(address.port));
  } catch (const std::exception&) {
    return failf("unexpected port output: %s", address.port);
  }

  for (int attempt = 1; attempt <= kMySQLAttempts; ++attempt) {
    auto ps = capture("docker-compose", {"ps", "-q", "mysql"}, true);
    if (!ps || !ps->ok() || utils::TrimSpace(ps->out).empty()) return fail("mysql container not running");

    auto health = capture("docker", {"inspect", "-f", "{{.State.Health.Status}}", utils::TrimSpace(ps->out)});
    if (health && health->ok() && utils::TrimSpace(health->out) == "healthy") {
      if (auto conn = connectMySQL(creds, address.host, portNumber); conn) return conn;
    }
    if (!pause()) return fail("report abandoned");
  }
  return failf("failed to connect to MySQL after %d attempts", kMySQLAttempts);
}

Result<std::string> ReportManager::getMySQLServerVersion(const report::DBCredentials& creds) {
  KV_ASSIGN_OR_RETURN(MySQLConnection conn, getMySQLConnection(creds));
  auto version = queryColumn(conn.get(), "SELECT VERSION()", 0);
  if (!version) return failf("failed to read the server version: %s", mysql_error(conn.get()));
  return *version;
}

std::string ReportManager::redDash() const { return out_->Paint(output::Stream::Out, output::Colour::Red, "-"); }

std::string ReportManager::getMySQLVersion(const report::DBCredentials& creds) {
  return getMySQLServerVersion(creds).value_or(redDash());
}

std::string ReportManager::getMySQLPlugin(const report::DBCredentials& creds) {
  auto conn = getMySQLConnection(creds);
  if (!conn) return redDash();
  return queryColumn(conn->get(), "SELECT Host, User, plugin FROM mysql.user WHERE User='root' LIMIT 1", 2)
      .value_or(redDash());
}

Result<MySQLConnection> connectMySQL(const report::DBCredentials& creds, const std::string& host, unsigned int port) {
  initMySQLOnce();
  MySQLConnection db(mysql_init(nullptr), &mysql_close);
  if (!db) return fail("failed to create MySQL client");
  // A connection is opened for one query and closed at once; five seconds
  // bound both the connect and each read or write, so it never outlives them.
  const unsigned int limit = 5;
  mysql_options(db.get(), MYSQL_OPT_CONNECT_TIMEOUT, &limit);
  mysql_options(db.get(), MYSQL_OPT_READ_TIMEOUT, &limit);
  mysql_options(db.get(), MYSQL_OPT_WRITE_TIMEOUT, &limit);
  // A server must never be able to ask us for a local file.
  const unsigned int noLocalInfile = 0;
  mysql_options(db.get(), MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
  if (mysql_real_connect(db.get(), host.c_str(), creds.User.c_str(), creds.Password.c_str(),
                         creds.Database.empty() ? nullptr : creds.Database.c_str(), port, nullptr, 0) == nullptr) {
    return failf("failed to connect to MySQL: %s", mysql_error(db.get()));
  }
  if (mysql_ping(db.get()) != 0) return failf("failed to ping MySQL: %s", mysql_error(db.get()));
  return db;
}

}  // namespace kv::core
