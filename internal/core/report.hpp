// The `report` command: host facts, tool versions, the local registry's
// images, the application database and the registry's raw catalog, each
// section printed as soon as its data is read. Host facts come from the
// kernel's files and calls and the catalog through the registry client: the
// only programs the report runs are the installed tools it asks about.
//
// The report changes nothing on the host: on the database it only reads the
// server version and root's authentication plugin.
#pragma once

#include <chrono>
#include <functional>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include "internal/config/config.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/hostinfo/hostinfo.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/pkg/output/output.hpp"
#include "internal/core/report_project.hpp"
#include "internal/pkg/report/inventory.hpp"
#include "internal/pkg/utils/process.hpp"

typedef struct st_mysql MYSQL;

namespace kv::core {

// An open MySQL connection, closed when dropped.
using MySQLConnection = std::unique_ptr<MYSQL, void (*)(MYSQL*)>;

// Opens a MySQL connection and pings it. Connect, read and write are each
// limited to 5 seconds. Errors carry the client's text, never the password.
[[nodiscard]] Result<MySQLConnection> connectMySQL(const report::DBCredentials& creds, const std::string& host,
                                                   unsigned int port);

// Where this host reaches the database that the project publishes: the
// address and port of `docker-compose port mysql 3306`, the address being
// loopback when the port is published on every address.
struct PublishedAddress {
  std::string host;
  std::string port;
};

// Reads the output of `docker-compose port` (warnings may come first): its
// last line must end in ":<port>". "unexpected port output: <output>".
[[nodiscard]] Result<PublishedAddress> ParsePublishedAddress(const std::string& output);

// What the "Host Information" section is made of.
struct HostFacts {
  std::vector<std::string> addresses;  // as hostname -I lists them
  std::string osPrettyName;
  std::optional<hostinfo::Memory> memory;
  hostinfo::CPUInfo cpu;
  int usableProcessors = 0;
  std::string machine;
  std::optional<hostinfo::DiskUsage> rootDisk;
};
[[nodiscard]] HostFacts ReadHostFacts();

// The section's texts, in the units free -g and df -h gave them: memory in
// whole GiB, cut down ("23 GB (Available: 19 GB)"), the disk of / in df's
// sizes ("98G (Used: 41G, Available: 53G, Use%: 44%)"), the processor as
// "model (N cores)", "model", "CPU (N cores)" or "CPU (arch architecture)".
// "" when the fact is missing.
[[nodiscard]] std::string FormatMemory(const std::optional<hostinfo::Memory>& memory);
[[nodiscard]] std::string FormatDisk(const std::optional<hostinfo::DiskUsage>& disk);
[[nodiscard]] std::string FormatCPU(const HostFacts& facts);

class ReportManager {
 public:
  ReportManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                utils::ProcessRunner& runner = utils::DefaultRunner());
  ReportManager(const ReportManager&) = delete;
  ReportManager& operator=(const ReportManager&) = delete;
  // Waits for a report body left running by an interrupt; such a body stops
  // at its next section or pause.
  ~ReportManager();

  // Prints the report. Returns at once, with success, when SIGINT or SIGTERM
  // arrives first; nothing more is printed after that. Always succeeds.
  // REQUIRES: the signal hub is installed (utils::InstallSignalHub) for real
  // signals to reach it.
  [[nodiscard]] Status GenerateReport();

  // Seams. Defaults: a fresh HardwareIdentifier, the terminal, the working
  // directory (the project is read and docker-compose runs there), the local
  // registry, 1 second between database health checks.
  void SetHostIdentifier(std::function<std::string()> identifier) { identifier_ = std::move(identifier); }
  // Rows (label, value) of the "Audit Log" section: the last change to the
  // host and whether the log can be written.
  void SetBackupRows(std::function<std::vector<std::pair<std::string, std::string>>()> rows) {
    backupRows_ = std::move(rows);
  }
  void SetAuditRows(std::function<std::vector<std::pair<std::string, std::string>>()> rows) {
    auditRows_ = std::move(rows);
  }
  void SetOutput(output::Output& out) { out_ = &out; }
  void SetWorkDir(std::string dir) { workDir_ = std::move(dir); }
  void SetRegistryBase(std::string base) { registryBase_ = std::move(base); }
  void SetAttemptPause(std::chrono::milliseconds pause) { attemptPause_ = pause; }
  // The host facts; the kernel's by default.
  void SetHostFacts(std::function<HostFacts()> facts) { hostFacts_ = std::move(facts); }

  // The report's parts; each text is empty when the fact cannot be read.
  std::string getHostIP();
  std::string getOSVersion();
  std::string getMemoryInfo();
  std::string getCPUInfo();
  std::string getDiskInfo();
  // The address and host port published for mysql:3306 by the compose
  // project.
  [[nodiscard]] Result<PublishedAddress> getMySQLAddress();
  // Its port alone.
  [[nodiscard]] Result<std::string> getMySQLPortFromDockerCompose(const report::DBCredentials& creds);
  // Waits (up to 15 checks, a pause after each miss) for the mysql container
  // to report healthy, then connects to the published address and pings.
  // The password goes to the MySQL client only.
  [[nodiscard]] Result<MySQLConnection> getMySQLConnection(const report::DBCredentials& creds);
  // The server version (SELECT VERSION()) over that connection.
  [[nodiscard]] Result<std::string> getMySQLServerVersion(const report::DBCredentials& creds);
  // The server version, or a red dash.
  std::string getMySQLVersion(const report::DBCredentials& creds);
  // root's authentication plugin, or a red dash.
  std::string getMySQLPlugin(const report::DBCredentials& creds);

  // The compose project in the working directory, its databases asked and
  // its volumes measured.
  [[nodiscard]] ProjectStatus ReadProject();
  // What the last report found of the project; unset before one ran to the
  // end.
  [[nodiscard]] std::optional<ProjectStatus> LastProject() const;

  static constexpr int kMySQLAttempts = 15;

 private:
  struct Run;

  void reportBody();
  void emitScaffoldDatabase(const report::DBCredentials& creds, const std::string& hostIP);
  [[nodiscard]] std::string projectSections(const ProjectStatus& project) const;
  [[nodiscard]] HostFacts hostFacts() const;
  void emit(const std::string& section);
  // "-" in red where the output allows colour: a fact that could not be read.
  std::string redDash() const;
  bool abandoned() const;
  // Sleeps the attempt pause; false when the report was abandoned meanwhile.
  bool pause();
  // Runs with standard output and standard error captured together.
  [[nodiscard]] Result<utils::ProcessResult> capture(const std::string& program, std::vector<std::string> args,
                                                     bool inWorkDir = false);

  const config::Config& config_;
  std::shared_ptr<logger::Logger> logger_;
  utils::ProcessRunner& runner_;
  std::function<std::string()> identifier_;
  std::function<std::vector<std::pair<std::string, std::string>>()> auditRows_;
  std::function<std::vector<std::pair<std::string, std::string>>()> backupRows_;
  std::function<HostFacts()> hostFacts_;
  output::Output* out_;
  std::string workDir_;
  std::string registryBase_;
  std::chrono::milliseconds attemptPause_{1000};

  std::optional<ProjectStatus> lastProject_;  // guarded by run_->mu
  std::shared_ptr<Run> run_;  // the body in flight, if any
  std::thread body_;
};

}  // namespace kv::core
