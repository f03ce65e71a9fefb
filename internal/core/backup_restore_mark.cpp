// The mark a restore keeps beside the backups while it has the application's
// services stopped: a restore killed before it started them again leaves it,
// and the next restore or `app start` brings those services back.
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/core/backup.hpp"
#include "internal/pkg/utils/files.hpp"

namespace kv::core {

namespace fs = std::filesystem;

std::string BackupManager::restoreMark() const { return settings_.folder + "/.restore.json"; }

Status BackupManager::markRestore(const std::vector<std::string>& stopped) {
  std::error_code ec;
  fs::create_directories(settings_.folder, ec);
  nlohmann::json doc = {{"stopped", stopped}};
  return utils::WriteFileAtomic(restoreMark(), doc.dump() + "\n", 0600);
}

void BackupManager::unmarkRestore() { ::unlink(restoreMark().c_str()); }

// The services a restore that was cut short had stopped, as it recorded
// them: what runs now cannot tell them from services the operator stopped.
std::vector<std::string> BackupManager::stoppedByCutRestore() {
  auto text = utils::ReadRegularFile(restoreMark(), 1 << 16);
  if (!text) return {};
  const auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> stopped;
  if (doc.is_object() && doc.contains("stopped") && doc["stopped"].is_array()) {
    for (const auto& s : doc["stopped"]) {
      if (s.is_string()) stopped.push_back(s.get<std::string>());
    }
  }
  return stopped;
}

Status BackupManager::StartWithCutRestore(const std::vector<std::string>& asked, const StartServices& start) {
  const std::vector<std::string> stopped = stoppedByCutRestore();
  std::vector<std::string> services = asked;
  // None asked starts them all anyway; named ones bring the stopped along.
  if (!services.empty()) {
    for (const auto& s : stopped) {
      if (std::find(services.begin(), services.end(), s) == services.end()) services.push_back(s);
    }
  }
  KV_TRY(start(services));
  if (!stopped.empty()) {
    KV_TRY_WRAP(waitForServices(stopped), "start the services a restore cut short had stopped");
    logger_->Info("Services a restore cut short had stopped run again",
                  {{"services", fmt::format("{}", fmt::join(stopped, " "))}});
  }
  // Kept until they run: a start that failed leaves them owed to the next.
  unmarkRestore();
  return {};
}

}  // namespace kv::core
