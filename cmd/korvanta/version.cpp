/*
 * Builds the version report as one string, mixing values fixed at build time with versions that
 * libraries report about themselves at run time.
 */
#include "cmd/korvanta/version.hpp"

#include <archive.h>
#include <curl/curl.h>
#include <mariadb_version.h>
#include <nettle/version.h>
#include <openssl/crypto.h>
#include <zlib.h>

#include <fmt/core.h>

#include "internal/config/config.hpp"
#include "kv_build_info.hpp"

namespace kv::cli {

std::string VersionText(const std::string& programName) {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  std::string out = fmt::format("{} version {}\n", programName, KV_VERSION);
  // Two spaces plus 22 columns here match four plus 20 in the library list, so the values of both
  // groups line up.
  out += fmt::format("  {:<22}{}\n", "git commit:", KV_GIT_COMMIT);
  out += fmt::format("  {:<22}{}\n", "built:", KV_BUILD_DATE);
  out += fmt::format("  {:<22}linux/{}\n", "target:", config::kArchFolder);
  out += "  libraries:\n";
  out += fmt::format("    {:<20}{}\n", "curl", curl->version);
  out += fmt::format("    {:<20}{}\n", "OpenSSL", OpenSSL_version(OPENSSL_VERSION_STRING));
  out += fmt::format("    {:<20}{}.{}\n", "Nettle", nettle_version_major(), nettle_version_minor());
  const int archiveVersion = archive_version_number();
  // The number packs three decimal digits each for minor and patch: 3007002 gives 3, 3007 % 1000 =
  // 7 and 2, printed as "3.7.2".
  out += fmt::format("    {:<20}{}.{}.{}\n", "libarchive", archiveVersion / 1000000, archiveVersion / 1000 % 1000,
                     archiveVersion % 1000);
  out += fmt::format("    {:<20}{}\n", "yaml-cpp", KV_YAML_CPP_VERSION);
  // A header macro, so it tells the version compiled against, while zlibVersion() below asks the
  // library in use.
  out += fmt::format("    {:<20}{}\n", "MariaDB Connector/C", MARIADB_PACKAGE_VERSION);
  out += fmt::format("    {:<20}{}\n", "zlib", zlibVersion());
  return out;
}

}  // namespace kv::cli
