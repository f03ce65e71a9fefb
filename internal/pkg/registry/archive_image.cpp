#include "internal/pkg/registry/archive_image.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/pkg/utils/digest.hpp"

namespace kv::registry {
namespace {

using nlohmann::json;

// Far above any real manifest or config; stops a hostile archive from
// making us hold a huge "small" file.
constexpr std::size_t kMaxJson = 16 << 20;

std::string blobEntry(const std::string& digest) { return "blobs/sha256/" + digest.substr(7); }

Result<json> readJson(const ImageArchive& archive, const std::string& name) {
  KV_ASSIGN_OR_RETURN(std::string text, archive.read(name, kMaxJson));
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return failf("%s is not valid JSON", name);
  return j;
}

Result<std::vector<std::string>> diffIdsOf(const std::string& configBytes) {
  const json c = json::parse(configBytes, nullptr, false);
  if (!c.is_object() || !c.contains("rootfs") || !c["rootfs"].is_object() || !c["rootfs"].contains("diff_ids") ||
      !c["rootfs"]["diff_ids"].is_array()) {
    return fail("the image config has no rootfs.diff_ids");
  }
  std::vector<std::string> ids;
  for (const auto& id : c["rootfs"]["diff_ids"]) {
    if (!id.is_string() || !ValidDigest(id.get<std::string>())) return fail("the image config has a bad diff_id");
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

// One manifest.json entry: its config and layer files by path.
Result<ArchiveImage> dockerImage(const ImageArchive& archive, const json& m) {
  if (!m.is_object() || !m.contains("Config") || !m["Config"].is_string() || !m.contains("Layers") ||
      !m["Layers"].is_array()) {
    return fail("manifest.json entry without Config or Layers");
  }
  ArchiveImage img;
  for (const auto& t : m.value("RepoTags", json::array())) {
    if (t.is_string()) img.repoTags.push_back(t.get<std::string>());
  }
  KV_ASSIGN_OR_RETURN(std::string config, CleanArchivePath(m["Config"].get<std::string>()));
  KV_ASSIGN_OR_RETURN(img.configBytes, archive.read(config, kMaxJson));
  img.configDigest = utils::Sha256Digest(img.configBytes);
  KV_ASSIGN_OR_RETURN(std::vector<std::string> diffIds, diffIdsOf(img.configBytes));
  if (diffIds.size() != m["Layers"].size()) return fail("manifest.json and the image config differ in layer count");
  for (std::size_t i = 0; i < diffIds.size(); ++i) {
    if (!m["Layers"][i].is_string()) return fail("manifest.json names a layer that is not a path");
    ArchiveLayer layer;
    KV_ASSIGN_OR_RETURN(layer.entry, CleanArchivePath(m["Layers"][i].get<std::string>()));
    KV_ASSIGN_OR_RETURN(layer.size, archive.size(layer.entry));
    layer.diffId = diffIds[i];
    // A layer stored under its digest says what its bytes hash to.
    if (layer.entry.starts_with("blobs/sha256/") && ValidDigest("sha256:" + layer.entry.substr(13))) {
      layer.digest = "sha256:" + layer.entry.substr(13);
    }
    img.layers.push_back(std::move(layer));
  }
  return img;
}

// An image manifest blob of the OCI layout, with the blobs it names.
Result<ArchiveImage> ociImage(const ImageArchive& archive, const Descriptor& d) {
  ArchiveImage img;
  Manifest original{d.mediaType, "", d.digest};
  KV_ASSIGN_OR_RETURN(original.bytes, archive.read(blobEntry(d.digest), kMaxJson));
  if (utils::Sha256Digest(original.bytes) != d.digest) return failf("manifest blob %s does not match its digest", d.digest);
  KV_ASSIGN_OR_RETURN(ImageManifest m, ParseImageManifest(original.bytes, d.mediaType));
  original.mediaType = m.mediaType;
  KV_ASSIGN_OR_RETURN(img.configBytes, archive.read(blobEntry(m.config.digest), kMaxJson));
  img.configDigest = utils::Sha256Digest(img.configBytes);
  if (img.configDigest != m.config.digest) return failf("config blob %s does not match its digest", m.config.digest);
  KV_ASSIGN_OR_RETURN(std::vector<std::string> diffIds, diffIdsOf(img.configBytes));
  if (diffIds.size() != m.layers.size()) return fail("the manifest and the image config differ in layer count");
  for (std::size_t i = 0; i < diffIds.size(); ++i) {
    ArchiveLayer layer{blobEntry(m.layers[i].digest), diffIds[i], m.layers[i].digest, m.layers[i].mediaType, 0};
    KV_ASSIGN_OR_RETURN(layer.size, archive.size(layer.entry));
    img.layers.push_back(std::move(layer));
  }
  img.original = std::move(original);
  return img;
}

// The image manifests index.json leads to, nested indexes narrowed to `arch`.
Result<std::vector<std::pair<Descriptor, std::string>>> ociEntries(const ImageArchive& archive,
                                                                   const std::string& arch) {
  KV_ASSIGN_OR_RETURN(json index, readJson(archive, "index.json"));
  if (!index.is_object() || !index.contains("manifests") || !index["manifests"].is_array()) {
    return fail("index.json has no manifests");
  }
  std::vector<std::pair<Descriptor, std::string>> out;  // descriptor, "repo:tag" or ""
  for (const auto& entry : index["manifests"]) {
    Descriptor d{entry.value("mediaType", ""), entry.value("digest", ""), entry.value("size", std::int64_t{0})};
    if (!ValidDigest(d.digest)) return failf("index.json names the unusable digest \"%s\"", d.digest);
    std::string name;
    if (entry.contains("annotations") && entry["annotations"].is_object()) {
      name = entry["annotations"].value("io.containerd.image.name", "");
    }
    if (IsIndex(d.mediaType)) {
      KV_ASSIGN_OR_RETURN(std::string nested, archive.read(blobEntry(d.digest), kMaxJson));
      KV_ASSIGN_OR_RETURN(d, PickPlatform(nested, arch));
    }
    out.emplace_back(d, name);
  }
  return out;
}

}  // namespace

const ArchiveImage* PickImage(const std::vector<ArchiveImage>& images, const std::string& wanted,
                              const std::string& repository) {
  for (const auto& img : images) {
    if (std::ranges::find(img.repoTags, wanted) != img.repoTags.end()) return &img;
  }
  for (const auto& img : images) {
    for (const auto& ref : img.repoTags) {
      if (ref.starts_with(repository + ":")) return &img;
    }
  }
  return images.empty() ? nullptr : &images.front();
}

Result<std::vector<ArchiveImage>> ReadArchiveImages(const ImageArchive& archive, const std::string& arch) {
  std::vector<ArchiveImage> oci;
  if (archive.contains("index.json")) {
    KV_ASSIGN_OR_RETURN(auto entries, ociEntries(archive, arch));
    for (const auto& [d, name] : entries) {
      KV_ASSIGN_OR_RETURN(ArchiveImage img, ociImage(archive, d));
      if (!name.empty()) img.repoTags.push_back(name);
      oci.push_back(std::move(img));
    }
  }
  if (!archive.contains("manifest.json")) {
    if (oci.empty() && !archive.contains("index.json")) return fail("neither manifest.json nor index.json in the archive");
    return oci;
  }
  KV_ASSIGN_OR_RETURN(json list, readJson(archive, "manifest.json"));
  if (!list.is_array()) return fail("manifest.json is not a list");
  std::vector<ArchiveImage> images;
  for (const auto& m : list) {
    KV_ASSIGN_OR_RETURN(ArchiveImage img, dockerImage(archive, m));
    // The same image in the OCI view brings its registry manifest along.
    for (auto& o : oci) {
      if (o.configDigest == img.configDigest && o.layers.size() == img.layers.size()) {
        o.repoTags = img.repoTags;
        img = std::move(o);
        break;
      }
    }
    images.push_back(std::move(img));
  }
  return images;
}

}  // namespace kv::registry
