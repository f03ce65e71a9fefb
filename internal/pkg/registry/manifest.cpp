/*
 * Reads and writes the JSON of image manifests and indexes. ParseImageManifest and PickPlatform
 * pass each descriptor they return through readDescriptor, so its digest has a checked form before
 * it reaches a URL. Parsing is done without exceptions, and input that is not JSON comes back as
 * an error.
 */
#include "internal/pkg/registry/manifest.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace kv::registry {
namespace {

using nlohmann::json;

// A missing digest reads as "" and fails ValidDigest. A size that is absent or no integer leaves
// the field at its default.
Result<Descriptor> readDescriptor(const json& j) {
  if (!j.is_object()) return fail("descriptor is not an object");
  Descriptor d;
  d.mediaType = j.value("mediaType", "");
  d.digest = j.value("digest", "");
  if (j.contains("size") && j["size"].is_number_integer()) d.size = j["size"].get<std::int64_t>();
  if (!ValidDigest(d.digest)) return failf("descriptor has an unusable digest \"%s\"", d.digest);
  if (d.size < 0) return failf("descriptor %s has a negative size", d.digest);
  return d;
}

json writeDescriptor(const Descriptor& d) {
  return json::object({{"mediaType", d.mediaType}, {"size", d.size}, {"digest", d.digest}});
}

}  // namespace

// Names both image and index types in the Docker and OCI forms, so the registry can answer with
// whichever it holds.
std::string ManifestAccept() {
  return fmt::format("Accept: {}, {}, {}, {}", kDockerManifest, kDockerManifestList, kOciManifest, kOciIndex);
}

bool ValidDigest(const std::string& digest) {
  // 71 is the 7 characters of "sha256:" plus 64 hex digits. Upper-case digits are refused, so
  // digests can be compared as plain strings.
  if (digest.size() != 71 || !digest.starts_with("sha256:")) return false;
  for (std::size_t i = 7; i < digest.size(); ++i) {
    const char c = digest[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsIndex(const std::string& mediaType) { return mediaType == kDockerManifestList || mediaType == kOciIndex; }

Result<ImageManifest> ParseImageManifest(const std::string& bytes, const std::string& servedAs) {
  const json j = json::parse(bytes, nullptr, false);
  if (!j.is_object()) return fail("manifest is not a JSON object");
  ImageManifest m;
  // The document's own type wins over the one it was served with.
  m.mediaType = j.value("mediaType", servedAs);
  if (m.mediaType.empty()) m.mediaType = kOciManifest;  // OCI manifests may leave it out
  // The "manifests" key is tested too, because an index that leaves out its media type would
  // otherwise pass for an image.
  if (IsIndex(m.mediaType) || j.contains("manifests")) return fail("manifest is an index, not an image");
  if (j.value("schemaVersion", 0) != 2) return fail("manifest is not of schema version 2");
  if (!j.contains("config")) return fail("manifest has no config");
  KV_ASSIGN_OR_RETURN(m.config, readDescriptor(j["config"]));
  if (!j.contains("layers") || !j["layers"].is_array()) return fail("manifest has no layers");
  // The order is kept, as layers are applied one upon another. An empty array is accepted.
  for (const auto& l : j["layers"]) {
    KV_ASSIGN_OR_RETURN(Descriptor d, readDescriptor(l));
    m.layers.push_back(std::move(d));
  }
  return m;
}

Result<Descriptor> PickPlatform(const std::string& indexBytes, const std::string& arch) {
  const json j = json::parse(indexBytes, nullptr, false);
  if (!j.is_object() || !j.contains("manifests") || !j["manifests"].is_array()) {
    return fail("index has no manifests");
  }
  std::vector<std::string> offered;
  for (const auto& entry : j["manifests"]) {
    // Entries without a platform cannot be matched and do not show in the error's list either.
    if (!entry.is_object() || !entry.contains("platform") || !entry["platform"].is_object()) continue;
    const auto& p = entry["platform"];
    const std::string os = p.value("os", ""), a = p.value("architecture", "");
    offered.push_back(os + "/" + a);
    // The first match wins, and its descriptor may still be refused by readDescriptor.
    if (os == "linux" && a == arch) return readDescriptor(entry);
  }
  return failf("no linux/%s image in the index (it has: %s)", arch,
               offered.empty() ? std::string("none") : fmt::format("{}", fmt::join(offered, ", ")));
}

// The manifest's digest depends on these exact bytes, so they must be sent as returned, not parsed
// and dumped again. Object keys come out sorted, so equal input gives equal text.
std::string BuildManifest(const Descriptor& config, const std::vector<Descriptor>& layers) {
  json j = json::object();
  j["schemaVersion"] = 2;
  j["mediaType"] = kDockerManifest;
  j["config"] = writeDescriptor(config);
  j["layers"] = json::array();
  for (const auto& l : layers) j["layers"].push_back(writeDescriptor(l));
  return j.dump(3);
}

}  // namespace kv::registry
