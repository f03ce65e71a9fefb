/*
 * Describes a bundle folder as a manifest, writes that manifest with its sums file, and parses one
 * back. DescribeBundle lists the entries, looks into each image archive and hashes every listed
 * file; ManifestText and SumsText turn the result into text, and WriteManifest puts both on disk.
 * ParseManifest is the reverse of ManifestText, so a field added to one needs its counterpart in
 * the other. The remaining functions choose the architecture folder and judge whether a path taken
 * from a manifest is plain and relative.
 */
#include "internal/core/bundle_manifest.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/core/images_offline.hpp"
#include "internal/pkg/registry/archive.hpp"
#include "internal/pkg/registry/archive_image.hpp"
#include "internal/pkg/utils/digest.hpp"
#include "internal/pkg/utils/files.hpp"

#include "kv_build_info.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The architecture the images of a folder are read for, by folder name.
std::string imageArchOf(const std::string& arch) { return arch == "aarch64" ? "arm64" : "amd64"; }

// Starts from the configured engine archive and lets a docker-*.tgz found in the folder replace
// it. The other three entries are fixed and are not looked up on disk; an empty version means that
// none is known.
std::vector<BundleComponent> componentsOf(const std::string& dir, const config::Config& c) {
  std::vector<BundleComponent> out;
  std::string dockerFile = c.DockerArchiveName(), dockerVersion = c.Docker.Version;
  // A bundle made by hand may carry another engine version than configured.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("docker-") && name.ends_with(".tgz")) {
      dockerFile = name;
      // "docker-" is 7 characters and ".tgz" 4, together 11: docker-27.3.1.tgz has 17, so the 6
      // from position 7 on give 27.3.1.
      dockerVersion = name.substr(7, name.size() - 11);
    }
  }
  out.push_back({"docker", dockerFile, dockerVersion});
  out.push_back({"docker-compose", "docker-compose", ""});
  out.push_back({"registry", "registry", c.Registry.Version});
  out.push_back({"jq", "jq", ""});
  return out;
}

// Fills in as much as can be learned. File, name and tag come from the path alone; an archive that
// cannot be opened, read or matched to an image returns early with just those and any digest
// already known, and is no error here.
BundleImage describeImage(const std::string& dir, const std::string& rel, const std::string& arch,
                          const std::map<std::string, std::string>& known) {
  BundleImage img;
  img.file = rel;
  // images/redis-amd64#7 gives the name redis-amd64 and the tag 7; without a "#" the whole file
  // name is the name and the tag stays empty.
  const std::string base = fs::path(rel).filename().string();
  const auto hash = base.find('#');
  img.name = hash == std::string::npos ? base : base.substr(0, hash);
  img.tag = hash == std::string::npos ? "" : base.substr(hash + 1);
  // The digest the registry served takes precedence: the archive's own is used further down only
  // when this lookup found nothing.
  if (auto k = known.find(rel); k != known.end()) img.manifestDigest = k->second;
  auto archive = registry::ImageArchive::Open(dir + "/" + rel);
  if (!archive) return img;
  auto images = registry::ReadArchiveImages(*archive, imageArchOf(arch));
  if (!images || images->empty()) return img;
  // The image the install pushes for this file; none recorded when it would
  // refuse the archive.
  const auto mapped = kArchiveRepositories.find(img.name);
  auto picked = registry::PickImage(*images, mapped != kArchiveRepositories.end() ? mapped->second : img.name, img.tag);
  if (!picked) return img;
  const registry::ArchiveImage* chosen = *picked;
  if (img.manifestDigest.empty() && chosen->original) img.manifestDigest = chosen->original->digest;
  // An engine's save carries no manifest: its config, which names the
  // diff_id of every layer, is what pins the image.
  img.configDigest = chosen->configDigest;
  // Only a full list is a check: a layer the archive does not name a digest
  // for is pushed under one known only once it is read.
  for (const auto& layer : chosen->layers) {
    if (layer.digest.empty()) {
      img.layers.clear();
      break;
    }
    img.layers.push_back(layer.digest);
  }
  return img;
}

// Finds a member of the wanted type, or fails with a message that starts with `where`, such as
// "files[3].size is missing or not a whole number". The pointer returned leads into j, so it is
// valid only while j lives.
Result<const Json*> field(const Json& j, const char* key, Json::value_t kind, const std::string& where) {
  const auto it = j.find(key);
  const bool number = kind == Json::value_t::number_unsigned;
  // The parser stores whole numbers from zero up as unsigned, so -1 and 1.5 are both refused where
  // a whole number is wanted.
  if (it == j.end() || (number ? !it->is_number_unsigned() : it->type() != kind)) {
    return failf("%s%s is missing or not a %s", where, key,
                 number                         ? "whole number"
                 : kind == Json::value_t::array ? "list"
                                                : "text");
  }
  return &*it;
}

Result<std::string> textField(const Json& j, const char* key, const std::string& where) {
  KV_ASSIGN_OR_RETURN(const Json* v, field(j, key, Json::value_t::string, where));
  return v->get<std::string>();
}

// The list must be there, though it may be empty; images and components may be left out
// altogether. The first bad entry fails the whole parse.
Result<std::vector<BundleFile>> parseFiles(const Json& doc) {
  KV_ASSIGN_OR_RETURN(const Json* files, field(doc, "files", Json::value_t::array, ""));
  std::vector<BundleFile> out;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const Json& f = (*files)[i];
    const std::string where = fmt::format("files[{}].", i);
    if (!f.is_object()) return failf("files[%d] is not an object", static_cast<int>(i));
    BundleFile file;
    KV_ASSIGN_OR_RETURN(file.path, textField(f, "path", where));
    KV_ASSIGN_OR_RETURN(const Json* size, field(f, "size", Json::value_t::number_unsigned, where));
    file.size = size->get<std::uint64_t>();
    KV_ASSIGN_OR_RETURN(file.sha256, textField(f, "sha256", where));
    // Upper-case digits are refused too, so each digest has just one spelling.
    if (file.sha256.size() != 64 || file.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
      return failf("%ssha256 is not 64 lower-case hexadecimal digits", where);
    }
    out.push_back(std::move(file));
  }
  return out;
}

// A manifest without "images" gives an empty list. The digests and layers are optional because
// ManifestText leaves them out when empty; when present they must have the right type.
Result<std::vector<BundleImage>> parseImages(const Json& doc) {
  std::vector<BundleImage> out;
  if (!doc.contains("images")) return out;
  KV_ASSIGN_OR_RETURN(const Json* images, field(doc, "images", Json::value_t::array, ""));
  for (std::size_t i = 0; i < images->size(); ++i) {
    const Json& j = (*images)[i];
    const std::string where = fmt::format("images[{}].", i);
    if (!j.is_object()) return failf("images[%d] is not an object", static_cast<int>(i));
    BundleImage img;
    KV_ASSIGN_OR_RETURN(img.file, textField(j, "file", where));
    KV_ASSIGN_OR_RETURN(img.name, textField(j, "name", where));
    KV_ASSIGN_OR_RETURN(img.tag, textField(j, "tag", where));
    if (j.contains("manifest_digest")) {
      KV_ASSIGN_OR_RETURN(img.manifestDigest, textField(j, "manifest_digest", where));
    }
    if (j.contains("config_digest")) {
      KV_ASSIGN_OR_RETURN(img.configDigest, textField(j, "config_digest", where));
    }
    if (j.contains("layers")) {
      KV_ASSIGN_OR_RETURN(const Json* layers, field(j, "layers", Json::value_t::array, where));
      for (const auto& l : *layers) {
        if (!l.is_string()) return failf("%slayers holds something that is not text", where);
        img.layers.push_back(l.get<std::string>());
      }
    }
    out.push_back(std::move(img));
  }
  return out;
}

Result<std::vector<BundleComponent>> parseComponents(const Json& doc) {
  std::vector<BundleComponent> out;
  if (!doc.contains("components")) return out;
  KV_ASSIGN_OR_RETURN(const Json* components, field(doc, "components", Json::value_t::array, ""));
  for (std::size_t i = 0; i < components->size(); ++i) {
    const Json& j = (*components)[i];
    const std::string where = fmt::format("components[{}].", i);
    if (!j.is_object()) return failf("components[%d] is not an object", static_cast<int>(i));
    BundleComponent c;
    KV_ASSIGN_OR_RETURN(c.name, textField(j, "name", where));
    KV_ASSIGN_OR_RETURN(c.file, textField(j, "file", where));
    // ManifestText writes null for an unknown version, which comes back here as an empty string.
    if (j.contains("version") && !j["version"].is_null()) {
      KV_ASSIGN_OR_RETURN(c.version, textField(j, "version", where));
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// These files hold or sign the sums, so they cannot be covered by them. The whole relative path is
// compared: a file of the same name inside images/ is an ordinary entry.
bool IsBundleBookkeeping(const std::string& rel) {
  return rel == kManifestFile || rel == kSignatureFile || rel == utils::kSha256SumsFile;
}

// Returns paths relative to dir, with forward slashes and sorted, so that the same folder gives
// the same manifest whatever order the file system lists it in. Folders themselves are not listed,
// so an empty one leaves no trace.
Result<std::vector<std::string>> ListBundleEntries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Links are not followed: a link in the folder is an entry of its own.
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return failf("cannot read %s: %s", dir, ec.message());
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return failf("cannot read %s: %s", dir, ec.message());
    // symlink_status looks at the link itself: a link to a folder is listed as an entry and not
    // skipped as a folder, so DescribeBundle gets to check it.
    const auto status = it->symlink_status(ec);
    if (fs::is_directory(status)) continue;
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    if (!IsBundleBookkeeping(rel)) out.push_back(rel);
  }
  // An increment that fails can turn the iterator into the end one, which leaves the loop before
  // the check inside it runs.
  if (ec) return failf("cannot read %s: %s", dir, ec.message());
  std::sort(out.begin(), out.end());
  return out;
}

// hardware_concurrency may return 0 when the number is not known; that gives one thread.
int HashThreads() { return std::thread::hardware_concurrency() >= 2 ? 2 : 1; }

// Hashes the files on up to `threads` threads, the calling one included, and returns them in the
// order of paths, whatever order they were hashed in. If any file fails, no list is returned, only
// an error.
Result<std::vector<BundleFile>> HashBundleFiles(const std::string& dir, const std::vector<std::string>& paths,
                                                int threads) {
  std::vector<BundleFile> out(paths.size());
  std::vector<std::optional<Error>> errors(paths.size());
  // Largest first, so that the last file to start is a small one and the
  // threads finish together.
  std::vector<std::size_t> order(paths.size());
  std::vector<std::uint64_t> sizes(paths.size(), 0);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    order[i] = i;
    struct stat st {};
    // A file that stat cannot read keeps size 0 and so sorts towards the end; hashing it then
    // reports the error.
    if (::stat((dir + "/" + paths[i]).c_str(), &st) == 0) sizes[i] = static_cast<std::uint64_t>(st.st_size);
  }
  // Sizes 5, 900 and 40 give the order 1, 2, 0. Only positions are sorted; paths and the results
  // keep their places.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic counter gives each position to one thread only. Each thread thus writes its own
    // elements of out and errors, which need no lock because neither vector changes size.
    for (std::size_t k; (k = next++) < order.size();) {
      const std::size_t i = order[k];
      out[i].path = paths[i];
      auto digest = utils::Sha256File(dir + "/" + paths[i]);
      if (!digest) {
        errors[i] = digest.error();
        // The other files are still hashed after a failure.
        continue;
      }
      out[i].sha256 = *digest;
      struct stat st {};
      out[i].size = ::stat((dir + "/" + paths[i]).c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
  };
  std::vector<std::jthread> pool;
  // Starts at 1 because the calling thread does a share itself: two threads mean one in the pool.
  for (int t = 1; t < std::max(1, threads); ++t) pool.emplace_back(work);
  work();
  // Destroying a jthread joins it, so every result is written before errors and out are read.
  pool.clear();
  // Goes by position, so with several failures the error returned is that of the earliest path,
  // not of the first to fail in time.
  for (const auto& e : errors)
    if (e) return std::unexpected(*e);
  return out;
}

// Builds the manifest from the folder as it is now. Every entry must pass RequireRegularFile
// before any hashing starts, so one bad entry fails the whole description early.
Result<BundleManifest> DescribeBundle(const std::string& dir, const std::string& arch, const config::Config& config,
                                      const std::map<std::string, std::string>& knownDigests) {
  BundleManifest m;
  m.tool = KV_VERSION;
  m.arch = arch;
  m.components = componentsOf(dir, config);
  KV_ASSIGN_OR_RETURN(auto entries, ListBundleEntries(dir));
  std::set<std::string> imageFolders;
  for (const auto& rel : entries) {
    if (auto s = utils::RequireRegularFile(dir + "/" + rel); !s) return failf("%s: %s", rel, s.error().message());
    if (!rel.starts_with("images/")) continue;
    // A folder in images/ that holds an image is one image, its files
    // listed one by one below.
    const auto slash = rel.find('/', 7);
    if (slash == std::string::npos) {
      m.images.push_back(describeImage(dir, rel, arch, knownDigests));
    } else if (const std::string folder = rel.substr(0, slash);
               IsImageFolder(dir + "/" + folder) && imageFolders.insert(folder).second) {
      m.images.push_back(describeImage(dir, folder, arch, knownDigests));
    }
  }
  KV_ASSIGN_OR_RETURN(m.files, HashBundleFiles(dir, entries, HashThreads()));
  return m;
}

// Members come out in the order they are set here, because Json is the ordered variant, so equal
// manifests give equal text.
std::string ManifestText(const BundleManifest& m) {
  Json doc;
  doc["format"] = m.format;
  doc["tool"] = {{"name", "korvanta"}, {"version", m.tool}};
  doc["arch"] = m.arch;
  doc["components"] = Json::array();
  for (const auto& c : m.components) {
    doc["components"].push_back({{"name", c.name}, {"file", c.file}});
    // Always present, as null when unknown, unlike the optional image fields below, which are left
    // out.
    doc["components"].back()["version"] = c.version.empty() ? Json() : Json(c.version);
  }
  doc["images"] = Json::array();
  for (const auto& i : m.images) {
    Json j = {{"file", i.file}, {"name", i.name}, {"tag", i.tag}};
    if (!i.manifestDigest.empty()) j["manifest_digest"] = i.manifestDigest;
    if (!i.configDigest.empty()) j["config_digest"] = i.configDigest;
    if (!i.layers.empty()) j["layers"] = i.layers;
    doc["images"].push_back(std::move(j));
  }
  doc["files"] = Json::array();
  for (const auto& f : m.files) doc["files"].push_back({{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
  return doc.dump(2) + "\n";
}

std::string SumsText(const BundleManifest& m) {
  std::string text;
  // Digest, two spaces, path: the form sha256sum writes and can check.
  for (const auto& f : m.files) text += f.sha256 + "  " + f.path + "\n";
  return text;
}

// Parses without exceptions: broken JSON comes back as a discarded value and is turned into an
// error.
Result<BundleManifest> ParseManifest(std::string_view text) {
  const Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
  BundleManifest m;
  KV_ASSIGN_OR_RETURN(const Json* format, field(doc, "format", Json::value_t::number_unsigned, ""));
  // Checked before the other fields, so that a manifest of another format is reported as such and
  // not as a missing field.
  if (format->get<std::uint64_t>() != static_cast<std::uint64_t>(kBundleFormat)) {
    return failf("bundle format %d is not one this korvanta reads (it reads %d): use a newer korvanta",
                 static_cast<int>(format->get<std::uint64_t>()), kBundleFormat);
  }
  if (doc.contains("tool") && doc["tool"].is_object()) m.tool = doc["tool"].value("version", "");
  KV_ASSIGN_OR_RETURN(m.arch, textField(doc, "arch", ""));
  KV_ASSIGN_OR_RETURN(m.components, parseComponents(doc));
  KV_ASSIGN_OR_RETURN(m.images, parseImages(doc));
  KV_ASSIGN_OR_RETURN(m.files, parseFiles(doc));
  return m;
}

// Must run before SignBundle: it removes any signature already in the folder.
Status WriteManifest(const std::string& dir, const BundleManifest& m) {
  KV_TRY_WRAP(utils::WriteFileAtomic(dir + "/" + kManifestFile, ManifestText(m), 0644),
              "failed to write " + dir + "/" + kManifestFile);
  KV_TRY_WRAP(utils::WriteFileAtomic(dir + "/" + utils::kSha256SumsFile, SumsText(m), 0644),
              "failed to write " + dir + "/" + utils::kSha256SumsFile);
  std::error_code ec;
  // An old signature was made for the previous manifest. Having none is fine, since remove reports
  // no error for a missing file; one that cannot be removed is an error, because it would stay
  // beside a manifest it does not match.
  fs::remove(dir + "/" + kSignatureFile, ec);
  if (ec) return failf("failed to remove the old signature %s/%s: %s", dir, kSignatureFile, ec.message());
  return {};
}

// Accepts either the architecture folder itself or the folder above it. With out/x86_64 the folder
// is returned as it is; with out and the architecture aarch64 the result is out/aarch64, without a
// check that it exists; with out alone, exactly one of the two folders must be there.
Result<std::string> BundleArchFolder(const std::string& dir, const std::string& arch) {
  const fs::path d = fs::path(dir).lexically_normal();
  std::string name = d.filename().string();
  // A trailing slash, as in out/x86_64/, leaves the last part empty, so the name is taken from the
  // parent.
  if (name.empty()) name = d.parent_path().filename().string();
  std::error_code ec;
  // A folder with any other name counts as the bundle itself when it holds a manifest and no
  // architecture was asked for.
  if (name == "x86_64" || name == "aarch64" || (arch.empty() && fs::exists(d / kManifestFile, ec))) {
    if (!arch.empty() && arch != name) return failf("%s is the %s folder, not %s", dir, name, arch);
    return d.string();
  }
  if (!arch.empty()) return (d / arch).string();
  std::vector<std::string> found;
  for (const char* a : {"aarch64", "x86_64"})
    if (fs::is_directory(d / a, ec)) found.push_back((d / a).string());
  if (found.size() == 1) return found.front();
  if (found.empty()) return failf("%s holds no x86_64 or aarch64 folder", dir);
  return failf("%s holds both x86_64 and aarch64: choose one with --arch", dir);
}

// Returns the reason a path is refused, or an empty string when it is acceptable, so a non-empty
// result means no.
std::string UnsafeManifestPath(const std::string& path) {
  if (path.empty()) return "an empty name";
  if (path.front() == '/') return "an absolute name";
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) {
    return "a name with a backslash or NUL";
  }
  std::size_t start = 0;
  // The bound includes path.size() so that a trailing slash is caught: "a/" gives "a", then an
  // empty part starting at 2, which is refused. For "a/b" the parts are "a" and "b", then start is
  // 4, past the size of 3, and the loop ends.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view seg(path.data() + start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return "a name that leaves the folder or is not plain";
    start = end + 1;
  }
  return "";
}

}  // namespace kv::core
