/*
 * Builds the install plan as text from the configuration, the offline choice and the bundle
 * folder. No host state is read for it, so the plan is the same whether or not the programs are
 * installed; its closing paragraph tells what happens to installed ones. The list of generated
 * files is the footprint's, with the profile added.
 */
#include "internal/service/plan.hpp"

#include <fmt/format.h>

#include "internal/service/footprint.hpp"

namespace kv::service {

std::string InstallPlanText(const config::Config& c, bool offline, const std::string& bundleDir) {
  // The closing slash is added here: offline, a bundleDir of "/opt/kv" gives "from /opt/kv/".
  const std::string from = offline ? "from " + bundleDir + "/" : "downloaded from " + c.Registry.DownloadURL + "/";
  std::string t;
  // Appends to t directly and takes its number from the caller, so the calls must stay in install
  // order, and a step put between two others means renumbering those after it.
  auto step = [&t](int n, const std::string& name, const std::vector<std::string>& lines) {
    t += fmt::format("{}. {}\n", n, name);
    for (const auto& l : lines) t += "     " + l + "\n";
  };
  step(1, "Installing Docker",
       {"programs of " + from + c.DockerArchiveName() + " into " + c.Docker.BinRoot, "write " + c.DaemonConfigPath(),
        "write " + c.DockerUnitPath(), "start " + c.Docker.SystemdService + " (data in " + c.Docker.DataRoot + ")"});
  step(2, "Installing Docker Compose", {"docker-compose " + from + " into /usr/local/bin/docker-compose"});
  step(
      3, "Installing Registry",
      {"registry " + from + " into " + c.Registry.BinPath + "/registry",
       "write " + c.Registry.ConfigPath + "/config.yml", "write " + c.Registry.ServicePath,
       "start " + c.Registry.SystemdService + " on " + c.RegistryAddress() + " (data in " + c.Registry.DataPath + ")"});
  step(4, "Installing Jq", {"jq " + from + " into /usr/local/bin/jq"});
  step(5, "Configure Env", {"append the program folders to /etc/profile (a copy kept as /etc/profile.bak)"});
  step(6, "Loading Images",
       {offline ? "every archive in " + bundleDir + "/" + c.Download.ImagesPath + " into " + c.RegistryAddress()
                : "the configured images from " + c.Download.RegistryHost + " into " + c.RegistryAddress()});
  step(7, "Validating Installation", {"check the programs, the services and the registry"});
  const std::string source = offline ? "the bundle" : "the mirror";
  t += "A program korvanta installed before is kept when " + source +
       " holds the same version, and upgraded when it holds a newer one: the engine with the application stopped and "
       "started again through its health gate, the previous engine back when the new one does not come up. An older "
       "one is refused unless --allow-downgrade. Programs korvanta did not install are kept; nothing else is "
       "changed.\n";
  return t;
}

// Step 5 of the plan appends to the profile, so its contents count too when telling whether a run
// changed anything.
std::vector<std::string> GeneratedFiles(const config::Config& c) {
  std::vector<std::string> files = KnownGeneratedFiles(c);
  files.emplace_back("/etc/profile");
  return files;
}

}  // namespace kv::service
