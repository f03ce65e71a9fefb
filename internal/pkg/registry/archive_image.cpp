/*
 * Turns an opened archive into a list of images by parsing its JSON listings and the configs they
 * name; of a layer it asks just the size. ReadArchiveImages goes through the OCI listing first,
 * ociEntries giving the descriptors and ociImage the images, then through manifest.json with
 * dockerImage, and folds the two views of one image together. Both routes share one ConfigCache,
 * pair layers by position with the config's diff ids, and pass eachTagOnce before the list is
 * returned. A failure at any step ends the whole read, so the caller gets a full list or an error.
 */
#include "internal/pkg/registry/archive_image.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/pkg/utils/digest.hpp"

namespace kv::registry {
namespace {

using nlohmann::json;

// Far above any real config, whose history makes it the one large JSON file
// of an image; stops a hostile archive from making us hold a huge one.
constexpr std::size_t kMaxConfig = 16 << 20;
// manifest.json, index.json and manifests are parsed whole, and a parsed
// document takes many times its text: far above any real one (a save of a
// thousand images), small enough that their documents stay small.
constexpr std::size_t kMaxListing = 1 << 20;

// Needs a digest that starts with "sha256:", whose 7 characters are dropped: "sha256:ab12" gives
// "blobs/sha256/ab12". A string shorter than 7 would make substr throw.
std::string blobEntry(const std::string& digest) { return "blobs/sha256/" + digest.substr(7); }

Result<json> readJson(const ImageArchive& archive, const std::string& name) {
  KV_ASSIGN_OR_RETURN(std::string text, archive.read(name, kMaxListing));
  // With exceptions turned off, bad text comes back as a discarded value, which has to be tested
  // before the document is used.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return failf("%s is not valid JSON", name);
  return j;
}

// Collects rootfs.diff_ids of a config without building its document.
class DiffIdReader final : public nlohmann::json_sax<json> {
 public:
  // In document order, since dockerImage and ociImage pair them with layers by index.
  std::vector<std::string> ids;
  // `found` tells an empty diff_ids list, which is valid for an image without layers, from a
  // missing one.
  bool found = false, bad = false;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  // Strings elsewhere in the config, such as its history, pass by without being stored; that keeps
  // memory small for a large config.
  bool string(string_t& s) override {
    if (inDiffIds()) ids.push_back(s);
    return true;
  }
  // Kept until the value that follows opens an object or array, which takes it over in open().
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool start_object(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    open(true);
    if (inDiffIds()) {
      found = true;  // a repeated key counts as its last value, as in a document
      ids.clear();
    }
    return true;
  }
  bool end_array() override { return close(); }
  // Returning false makes sax_parse report failure, which diffIdsOf turns into its own error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Open {
    std::string key;
    bool array;
  };
  bool inDiffIds() const {
    // For {"rootfs":{"diff_ids":["x"]}} the stack at "x" is the root object, "rootfs" and the
    // array "diff_ids", so the size is 3. The array flags matter as much as the names: a key is
    // sure to belong to a container only when its parent is an object, because key_ can still hold
    // an older scalar's key when an array element opens.
    return open_.size() == 3 && !open_[0].array && open_[1].key == "rootfs" && !open_[1].array &&
           open_[2].key == "diff_ids" && open_[2].array;
  }
  bool value() {
    // A number, boolean or null directly in diff_ids is only noted here; parsing goes on and
    // diffIdsOf refuses the config afterwards.
    bad = bad || inDiffIds();
    return true;
  }
  bool open(bool array) {
    // The exchange clears key_, so a container that opens directly inside this one as an array
    // element does not inherit its name.
    open_.push_back({std::exchange(key_, ""), array});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  std::vector<Open> open_;
  std::string key_;
};

Result<std::vector<std::string>> diffIdsOf(const std::string& configBytes) {
  DiffIdReader reader;
  if (!json::sax_parse(configBytes, &reader)) return fail("the image config is not valid JSON");
  if (!reader.found) return fail("the image config has no rootfs.diff_ids");
  if (reader.bad) return fail("the image config has a bad diff_id");
  for (const auto& id : reader.ids) {
    if (!ValidDigest(id)) return fail("the image config has a bad diff_id");
  }
  // A member of a local is not moved implicitly on return, so without std::move the list would be
  // copied.
  return std::move(reader.ids);
}

// What an image needs of its config; read once per entry of the archive.
struct ConfigFacts {
  std::string digest;
  std::int64_t size = 0;
  std::vector<std::string> diffIds;
};
using ConfigCache = std::map<std::string, ConfigFacts>;

// The returned pointer leads into `cache` and is good as long as the cache lives: a std::map does
// not move its elements when others are added. Failed reads are not cached.
Result<const ConfigFacts*> readConfig(const ImageArchive& archive, const std::string& entry, ConfigCache& cache) {
  if (const auto it = cache.find(entry); it != cache.end()) return &it->second;
  KV_ASSIGN_OR_RETURN(std::string bytes, archive.read(entry, kMaxConfig));
  // Digest and size are taken now because the bytes are dropped when this function returns.
  ConfigFacts facts{utils::Sha256Digest(bytes), static_cast<std::int64_t>(bytes.size()), {}};
  KV_ASSIGN_OR_RETURN(facts.diffIds, diffIdsOf(bytes));
  return &cache.emplace(entry, std::move(facts)).first->second;
}

// The diff ids are left out on purpose: the callers spread them over the layers.
void takeConfig(ArchiveImage& img, const std::string& entry, const ConfigFacts& facts) {
  img.configEntry = entry;
  img.configDigest = facts.digest;
  img.configSize = facts.size;
}

// A tag in two images would name whichever a reader takes.
Status eachTagOnce(const std::vector<ArchiveImage>& images) {
  std::map<std::string, std::size_t> owner;
  for (std::size_t i = 0; i < images.size(); ++i) {
    for (const auto& tag : images[i].repoTags) {
      const auto [it, fresh] = owner.emplace(tag, i);
      // Comparing the owner lets one image repeat its own tag: "a:1" twice in image 0 passes,
      // while "a:1" in images 0 and 1 fails.
      if (!fresh && it->second != i) return failf("the archive lists the tag %s for two images", tag);
    }
  }
  return {};
}

// One manifest.json entry: its config and layer files by path.
Result<ArchiveImage> dockerImage(const ImageArchive& archive, const json& m, ConfigCache& configs) {
  // The order of the tests matters: operator[] on a const object must not be given a key that is
  // absent, so contains() comes first each time.
  if (!m.is_object() || !m.contains("Config") || !m["Config"].is_string() || !m.contains("Layers") ||
      !m["Layers"].is_array()) {
    return fail("manifest.json entry without Config or Layers");
  }
  ArchiveImage img;
  // An absent RepoTags gives the empty default and a null one iterates as empty, so an untagged
  // image is accepted with no tags.
  for (const auto& t : m.value("RepoTags", json::array())) {
    if (t.is_string()) img.repoTags.push_back(t.get<std::string>());
  }
  // Cleaning comes before the lookup, so different spellings of one path also share one cache
  // entry.
  KV_ASSIGN_OR_RETURN(std::string config, CleanArchivePath(m["Config"].get<std::string>()));
  KV_ASSIGN_OR_RETURN(const ConfigFacts* facts, readConfig(archive, config, configs));
  takeConfig(img, config, *facts);
  const std::vector<std::string>& diffIds = facts->diffIds;
  // The loop below indexes both lists with one counter, so unequal lengths must be refused first.
  if (diffIds.size() != m["Layers"].size()) return fail("manifest.json and the image config differ in layer count");
  for (std::size_t i = 0; i < diffIds.size(); ++i) {
    if (!m["Layers"][i].is_string()) return fail("manifest.json names a layer that is not a path");
    ArchiveLayer layer;
    KV_ASSIGN_OR_RETURN(layer.entry, CleanArchivePath(m["Layers"][i].get<std::string>()));
    KV_ASSIGN_OR_RETURN(layer.size, archive.size(layer.entry));
    layer.diffId = diffIds[i];
    // A layer stored under its digest says what its bytes hash to.
    if (layer.entry.starts_with("blobs/sha256/") && ValidDigest("sha256:" + layer.entry.substr(13))) {
      // "blobs/sha256/" is 13 characters long, and what follows is the hex part. For other paths
      // the digest stays empty.
      layer.digest = "sha256:" + layer.entry.substr(13);
    }
    img.layers.push_back(std::move(layer));
  }
  return img;
}

// An image manifest blob of the OCI layout, with the blobs it names.
Result<ArchiveImage> ociImage(const ImageArchive& archive, const Descriptor& d, ConfigCache& configs) {
  ArchiveImage img;
  Manifest original{d.mediaType, "", d.digest};
  KV_ASSIGN_OR_RETURN(original.bytes, archive.read(blobEntry(d.digest), kMaxListing));
  // The raw bytes are hashed before they are parsed, and the same bytes are kept in `original`, so
  // what is stored is what the digest covers.
  if (utils::Sha256Digest(original.bytes) != d.digest)
    return failf("manifest blob %s does not match its digest", d.digest);
  KV_ASSIGN_OR_RETURN(ImageManifest m, ParseImageManifest(original.bytes, d.mediaType));
  // The descriptor's media type was just the input to the parser; the type the parser settled on
  // is the one kept.
  original.mediaType = m.mediaType;
  KV_ASSIGN_OR_RETURN(const ConfigFacts* facts, readConfig(archive, blobEntry(m.config.digest), configs));
  // The cached digest was computed from the bytes, so this check holds on a cache hit as well,
  // without reading the config again.
  if (facts->digest != m.config.digest) return failf("config blob %s does not match its digest", m.config.digest);
  takeConfig(img, blobEntry(m.config.digest), *facts);
  const std::vector<std::string>& diffIds = facts->diffIds;
  if (diffIds.size() != m.layers.size()) return fail("the manifest and the image config differ in layer count");
  for (std::size_t i = 0; i < diffIds.size(); ++i) {
    // The 0 is a placeholder; the next line fills in the size of the entry in the archive, which
    // also fails the image when the blob is absent.
    ArchiveLayer layer{blobEntry(m.layers[i].digest), diffIds[i], m.layers[i].digest, m.layers[i].mediaType, 0};
    KV_ASSIGN_OR_RETURN(layer.size, archive.size(layer.entry));
    img.layers.push_back(std::move(layer));
  }
  img.original = std::move(original);
  return img;
}

// An index entry's names: the engine's annotation holds a full reference,
// the OCI one a full reference or a bare tag, as the writer chose.
struct EntryNames {
  std::vector<std::string> full, bare;
};

EntryNames namesOf(const json& entry) {
  EntryNames out;
  if (!entry.contains("annotations") || !entry["annotations"].is_object()) return out;
  const json& a = entry["annotations"];
  for (const char* key : {"io.containerd.image.name", "org.opencontainers.image.ref.name"}) {
    const auto it = a.find(key);
    if (it == a.end() || !it->is_string() || it->get<std::string>().empty()) continue;
    const std::string name = it->get<std::string>();
    // "2.0" has neither a colon nor a slash and is bare; "app:2.0" and "team/app" are full.
    auto& into = name.find_first_of(":/") == std::string::npos ? out.bare : out.full;
    // Both annotations may hold the same reference, which is then listed once.
    if (std::ranges::find(into, name) == into.end()) into.push_back(name);
  }
  return out;
}

// The image manifests index.json leads to, nested indexes narrowed to `arch`.
Result<std::vector<std::pair<Descriptor, EntryNames>>> ociEntries(const ImageArchive& archive,
                                                                  const std::string& arch) {
  KV_ASSIGN_OR_RETURN(json index, readJson(archive, "index.json"));
  if (!index.is_object() || !index.contains("manifests") || !index["manifests"].is_array()) {
    return fail("index.json has no manifests");
  }
  std::vector<std::pair<Descriptor, EntryNames>> out;
  for (const auto& entry : index["manifests"]) {
    if (!entry.is_object()) return fail("index.json lists something that is not a descriptor");
    Descriptor d{entry.value("mediaType", ""), entry.value("digest", ""), entry.value("size", std::int64_t{0})};
    if (!ValidDigest(d.digest)) return failf("index.json names the unusable digest \"%s\"", d.digest);
    if (IsIndex(d.mediaType)) {
      KV_ASSIGN_OR_RETURN(std::string nested, archive.read(blobEntry(d.digest), kMaxListing));
      // `d` now describes the manifest chosen for `arch`, not the index, so ociImage reads an
      // image manifest.
      KV_ASSIGN_OR_RETURN(d, PickPlatform(nested, arch));
    }
    // The names come from the outer entry, since that is where the annotations of a nested index
    // are read.
    out.emplace_back(d, namesOf(entry));
  }
  return out;
}

}  // namespace

Result<std::vector<ArchiveImage>> ReadArchiveImages(const ImageArchive& archive, const std::string& arch) {
  std::vector<ArchiveImage> oci;
  // Shared by both views: when manifest.json names a config by its blobs/sha256/ path, the OCI
  // pass has already read it.
  ConfigCache configs;
  if (archive.contains("index.json")) {
    KV_ASSIGN_OR_RETURN(auto entries, ociEntries(archive, arch));
    for (const auto& [d, names] : entries) {
      KV_ASSIGN_OR_RETURN(ArchiveImage img, ociImage(archive, d, configs));
      img.repoTags = names.full;
      img.refNames = names.bare;
      oci.push_back(std::move(img));
    }
  }
  if (!archive.contains("manifest.json")) {
    // An index.json with an empty list is not an error here; the caller gets an empty vector,
    // which PickImage reports.
    if (oci.empty() && !archive.contains("index.json"))
      return fail("neither manifest.json nor index.json in the archive");
    KV_TRY(eachTagOnce(oci));
    return oci;
  }
  KV_ASSIGN_OR_RETURN(json list, readJson(archive, "manifest.json"));
  if (!list.is_array()) return fail("manifest.json is not a list");
  std::vector<ArchiveImage> images;
  for (const auto& m : list) {
    KV_ASSIGN_OR_RETURN(ArchiveImage img, dockerImage(archive, m, configs));
    // The same image in the OCI view brings its registry manifest along.
    for (auto& o : oci) {
      // An equal config digest means equal diff ids, so the two entries describe the same layer
      // contents even where their paths differ.
      if (o.configDigest == img.configDigest && o.layers.size() == img.layers.size()) {
        // The tags must be taken out before `img` is overwritten below. Those of manifest.json
        // come first, then the OCI ones not yet listed.
        std::vector<std::string> tags = std::move(img.repoTags);
        for (auto& t : o.repoTags) {
          if (std::ranges::find(tags, t) == tags.end()) tags.push_back(std::move(t));
        }
        img = std::move(o);
        img.repoTags = std::move(tags);
        break;
      }
    }
    images.push_back(std::move(img));
  }
  // Checked after the merge, when a tag that both views give to one image has become a single
  // entry.
  KV_TRY(eachTagOnce(images));
  return images;
}

}  // namespace kv::registry
