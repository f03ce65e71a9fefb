// The engine's generated files and the client environment it is checked
// against: what an install writes, kept apart from how it writes it.
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/core/docker.hpp"
#include "internal/pkg/utils/strings.hpp"

namespace kv::core {
const std::vector<std::string>& EngineConfigFiles() {
  static const std::vector<std::string> files = {"key.json"};
  return files;
}

// --- client environment ---

Result<DockerClientConfig> DockerClientFromEnv() {
  // An unset variable and an empty one look the same to the checks below.
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  DockerClientConfig c;
  c.certPath = env("DOCKER_CERT_PATH");
  // Any non-empty value turns this on, even "0".
  c.tlsVerify = !env("DOCKER_TLS_VERIFY").empty();
  c.apiVersion = env("DOCKER_API_VERSION");
  // One leading "v" is dropped, so "v1.43" is kept as "1.43".
  if (!c.apiVersion.empty() && c.apiVersion.front() == 'v') c.apiVersion.erase(0, 1);

  // With a certificate folder set, all three files must be readable by this process, whatever the
  // host scheme or tlsVerify says. Their contents are not parsed.
  if (!c.certPath.empty()) {
    for (const char* file : {"ca.pem", "cert.pem", "key.pem"}) {
      const std::string p = c.certPath + "/" + file;
      if (::access(p.c_str(), R_OK) != 0) {
        return std::unexpected(errnoError(fmt::sprintf("could not read TLS file %s", p)));
      }
    }
  }

  c.host = env("DOCKER_HOST");
  if (c.host.empty()) c.host = kDefaultDockerHost;
  const auto sep = c.host.find("://");
  if (sep == std::string::npos) return failf("unable to parse docker host `%s`", c.host);
  c.proto = c.host.substr(0, sep);
  // Skips the three characters of "://": the default host leaves "/var/run/docker.sock", with its
  // leading slash.
  std::string rest = c.host.substr(sep + 3);

  if (c.proto == "unix") {
    // sun_path holds 108 bytes with the terminating NUL.
    if (rest.empty()) return failf("unable to parse docker host `%s`: empty socket path", c.host);
    if (rest.size() > 107) return failf("unix socket path \"%s\" is too long", rest);
    c.addr = rest;
  } else if (c.proto == "tcp" || c.proto == "http" || c.proto == "https" || c.proto == "ssh") {
    const auto slash = rest.find('/');
    c.addr = rest.substr(0, slash);
    if (slash != std::string::npos) c.basePath = rest.substr(slash);
    if (c.addr.empty()) return failf("unable to parse docker host `%s`: no host given", c.host);
  } else if (c.proto == "npipe") {
    return failf("unable to use docker host `%s`: named pipes exist only on Windows", c.host);
  } else {
    return failf("unable to parse docker host `%s`: unsupported scheme \"%s\"", c.host, c.proto);
  }
  return c;
}

// --- generated files ---

std::string DaemonConfigJSON(const config::Config& config) {
  // Seeded with the local registry so that it comes first and the search below also drops a repeat
  // of it: with "a:1" here, a configured "b:2, a:1,,b:2" ends as "a:1", "b:2".
  std::vector<std::string> insecure{config.RegistryAddress()};
  std::stringstream listed(config.Docker.InsecureRegistry);
  for (std::string item; std::getline(listed, item, ',');) {
    item = utils::TrimSpace(item);
    if (!item.empty() && std::find(insecure.begin(), insecure.end(), item) == insecure.end()) insecure.push_back(item);
  }
  // The ordered type writes keys in the order they are set here; the plain json type would sort
  // them.
  nlohmann::ordered_json j;
  // Braces around a single string make a one-element array, not a bare string; the mirror below
  // relies on the same rule.
  j["exec-opts"] = {"native.cgroupdriver=systemd"};
  j["max-concurrent-downloads"] = 10;
  j["max-concurrent-uploads"] = 5;
  j["log-driver"] = "json-file";
  j["storage-driver"] = "overlay2";
  j["data-root"] = config.Docker.DataRoot;
  if (!config.Docker.RegistryMirror.empty()) j["registry-mirrors"] = {config.Docker.RegistryMirror};
  j["insecure-registries"] = insecure;
  // Pairs that each start with a string become an object, not nested arrays. The values stay
  // strings, as dockerd expects for log options.
  j["log-opts"] = {{"max-file", "2"}, {"max-size", "300m"}};
  // Containers keep running while dockerd is down, so stopping the service does not end them.
  j["live-restore"] = true;
  return j.dump(4);
}

std::string DockerSystemdUnit(const config::Config& config) {
  std::string execStart = utils::SystemdWord(config.Docker.BinRoot + "/dockerd");
  // Compared as plain text: "/etc/docker/" with a trailing slash counts as different and merely
  // adds the flag.
  if (config.Docker.ConfigPath != kEngineConfigDir)
    execStart += " --config-file " + utils::SystemdWord(config.DaemonConfigPath());
  // With Type=notify, systemd holds the start open until dockerd reports ready, and
  // TimeoutStartSec=0 puts no limit on that wait. KillMode=process signals only dockerd on a stop,
  // leaving the shims and containers alive.
  return "[Unit]\n"
         "Description=Docker Application Container Engine\n"
         "Documentation=https://docs.docker.com\n"
         "After=network-online.target firewalld.service\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         execStart +
         "\n"
         "ExecReload=/bin/kill -s HUP $MAINPID\n"
         "LimitNOFILE=infinity\n"
         "LimitNPROC=infinity\n"
         "LimitCORE=infinity\n"
         "TimeoutStartSec=0\n"
         "Delegate=yes\n"
         "KillMode=process\n"
         "Restart=on-failure\n"
         "StartLimitBurst=3\n"
         "StartLimitInterval=60s\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

}  // namespace kv::core
