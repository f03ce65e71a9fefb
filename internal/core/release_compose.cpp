/*
 * Reads the services out of docker-compose text, pins them to given images, and cuts image
 * references into repository and tag. Reading and pinning go through the same check, so text
 * without a services map is an error in both. Pinning edits one parsed document in place, images
 * first and then the kept files' mounts when a place is given, and emits it last.
 */
#include "internal/core/release_compose.hpp"

#include <yaml-cpp/yaml.h>

#include "internal/core/project.hpp"
#include "internal/core/release_files.hpp"
#include "internal/pkg/utils/yaml.hpp"

namespace kv::core {
namespace {

Result<YAML::Node> services(const YAML::Node& doc) {
  const YAML::Node s = doc.IsMap() ? doc["services"] : YAML::Node();
  if (!s || !s.IsMap()) return fail("docker-compose.yml has no services");
  return s;
}

}  // namespace

Result<std::vector<ComposeService>> ComposeServices(const std::string& text) {
  KV_ASSIGN_OR_RETURN(const YAML::Node doc, utils::ParseYaml(text, {.what = "docker-compose.yml"}));
  KV_ASSIGN_OR_RETURN(const YAML::Node all, services(doc));
  std::vector<ComposeService> out;
  for (const auto& item : all) {
    ComposeService s{.name = item.first.Scalar()};
    if (item.second.IsMap()) {
      if (const YAML::Node image = item.second["image"]; image && image.IsScalar()) s.image = image.Scalar();
      s.builds = static_cast<bool>(item.second["build"]);
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::string> PinCompose(const std::string& text, const std::map<std::string, std::string>& refs,
                               const MountPlace& where) {
  KV_ASSIGN_OR_RETURN(YAML::Node doc, utils::ParseYaml(text, {.what = "docker-compose.yml"}));
  // A YAML::Node is a handle on shared data, so what is set through `all` shows in `doc`, which is
  // what gets emitted.
  KV_ASSIGN_OR_RETURN(YAML::Node all, services(doc));
  for (const auto& [name, ref] : refs) {
    YAML::Node service = all[name];
    if (!service || !service.IsMap()) return failf("docker-compose.yml has no service %s", name);
    service.remove("build");
    service["image"] = ref;
  }
  if (where) MountReleaseFiles(doc, where);
  return EmitCompose(doc);
}

std::string ImageRepository(const std::string& reference) {
  std::string ref = reference.substr(0, reference.find('@'));
  const auto slash = ref.rfind('/');
  const auto colon = ref.rfind(':');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) ref.resize(colon);
  return ref;
}

std::string ImageTag(const std::string& reference) {
  const std::string ref = reference.substr(0, reference.find('@'));
  const auto slash = ref.rfind('/');
  const auto colon = ref.rfind(':');
  // The same test as in ImageRepository, so a registry's port is not taken for a tag.
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) return ref.substr(colon + 1);
  return "latest";
}

}  // namespace kv::core
