/*
 * Builds small container images in memory and writes them out as registry blobs with a manifest, a
 * docker-save tar or an OCI layout folder. MakeTestImage makes each layer as an uncompressed tar
 * plus a config naming the layers' digests, and the writers take that result as it is. Content is
 * written before the manifest or index that names it. The functions share no state.
 */
#include "tests/support/image_fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "internal/pkg/registry/manifest.hpp"
#include "internal/pkg/utils/digest.hpp"

namespace kv::testsupport {
namespace {

using nlohmann::json;
using WriterPtr = std::unique_ptr<archive, decltype(&archive_write_free)>;

// Adds one regular file. The tar header carries the size, so the content is passed whole. No time
// or owner is set, so equal names and contents give equal bytes.
void addFile(archive* a, const std::string& name, const std::string& content) {
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), &archive_entry_free);
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(content.size()));
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  archive_write_header(a, e.get());
  archive_write_data(a, content.data(), content.size());
}

WriterPtr tarWriter() {
  WriterPtr a(archive_write_new(), &archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  return a;
}

}  // namespace

std::string TarOf(const std::map<std::string, std::string>& files) {
  WriterPtr a = tarWriter();
  // The whole tar, headers and padding included, has to fit in this 1 MiB buffer, which libarchive
  // fills in place and does not grow.
  std::string out(1 << 20, '\0');
  size_t used = 0;
  archive_write_set_bytes_in_last_block(a.get(), 1);
  archive_write_open_memory(a.get(), out.data(), out.size(), &used);
  for (const auto& [name, content] : files) addFile(a.get(), name, content);
  archive_write_close(a.get());
  // Closing writes the end-of-archive blocks and brings used up to date, so the buffer is cut only
  // afterwards.
  out.resize(used);
  return out;
}

std::string TestImage::configDigest() const { return utils::Sha256Digest(config); }

// With marker "a" and two layers, layer0/marker holds "a 0" and layer1/marker "a 1", so layers
// differ within an image too.
TestImage MakeTestImage(const std::string& marker, int layers, const std::string& arch) {
  TestImage img;
  json diffIds = json::array();
  for (int i = 0; i < layers; ++i) {
    img.layers.push_back(TarOf({{"layer" + std::to_string(i) + "/marker", marker + " " + std::to_string(i) + "\n"}}));
    // A diff_id is the digest of the uncompressed tar; the gzip copies PublishImage uploads have
    // other digests.
    diffIds.push_back(utils::Sha256Digest(img.layers.back()));
  }
  json config = {{"architecture", arch},
                 {"os", "linux"},
                 {"config", {{"Cmd", json::array({"/layer0/marker"})}}},
                 {"rootfs", {{"type", "layers"}, {"diff_ids", diffIds}}}};
  img.config = config.dump();
  return img;
}

std::string Gzip(const std::string& bytes) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the largest possible output, so one deflate call with Z_FINISH can end the
  // stream without a loop.
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Result<registry::Manifest> PublishImage(const registry::Client& client, const std::string& repository,
                                        const std::string& tag, const TestImage& image) {
  KV_TRY(client.PutBlob(repository, image.config, image.configDigest()));
  std::vector<registry::Descriptor> layers;
  for (const auto& layer : image.layers) {
    const std::string gz = Gzip(layer);
    KV_TRY(client.PutBlob(repository, gz, utils::Sha256Digest(gz)));
    layers.push_back({registry::kDockerLayerGzip, utils::Sha256Digest(gz), static_cast<std::int64_t>(gz.size())});
  }
  registry::Descriptor config{registry::kDockerConfig, image.configDigest(),
                              static_cast<std::int64_t>(image.config.size())};
  registry::Manifest m{registry::kDockerManifest, registry::BuildManifest(config, layers), ""};
  // The digest covers the exact manifest bytes, so it is filled in once they are built. The
  // manifest goes up last because a registry may refuse one whose blobs it does not hold.
  m.digest = utils::Sha256Digest(m.bytes);
  KV_TRY(client.PutManifest(repository, tag, m));
  return m;
}

Status WriteDockerSave(const std::string& path, const TestImage& image, const std::vector<std::string>& repoTags,
                       const std::string& manifestJson) {
  WriterPtr a = tarWriter();
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK) return failf("cannot write %s", path);
  // Drops the 7 characters of "sha256:", leaving the bare hex for the file name.
  const std::string configName = image.configDigest().substr(7) + ".json";
  json layers = json::array();
  for (std::size_t i = 0; i < image.layers.size(); ++i) {
    const std::string name = std::to_string(i) + "/layer.tar";
    addFile(a.get(), name, image.layers[i]);
    layers.push_back(name);
  }
  addFile(a.get(), configName, image.config);
  json manifest = json::array({{{"Config", configName}, {"RepoTags", repoTags}, {"Layers", layers}}});
  // A given manifestJson replaces only this entry; the layers and config are still written as
  // usual.
  addFile(a.get(), "manifest.json", manifestJson.empty() ? manifest.dump() : manifestJson);
  // Closing writes the last blocks, so a full disk may show up only here.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return failf("cannot write %s", path);
  return {};
}

Status WriteTarFile(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  WriterPtr a = tarWriter();
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK) return failf("cannot write %s", path);
  for (const auto& [name, content] : entries) addFile(a.get(), name, content);
  if (archive_write_close(a.get()) != ARCHIVE_OK) return failf("cannot write %s", path);
  return {};
}

Result<std::vector<std::string>> WriteOciLayout(const std::string& dir, const std::vector<LayoutImage>& images) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir + "/blobs/sha256", ec);
  if (ec) return failf("cannot make %s: %s", dir, ec.message());
  // Files bytes under their own digest, so equal blobs share one file. The media type stays empty
  // because the code below writes it into the JSON itself.
  auto put = [&](const std::string& bytes) -> Result<registry::Descriptor> {
    const std::string digest = utils::Sha256Digest(bytes);
    std::ofstream out(dir + "/blobs/sha256/" + digest.substr(7), std::ios::binary);
    out << bytes;
    if (!out.flush()) return failf("cannot write a blob in %s", dir);
    return registry::Descriptor{"", digest, static_cast<std::int64_t>(bytes.size())};
  };
  json index = {{"schemaVersion", 2}, {"manifests", json::array()}};
  std::vector<std::string> digests;
  for (const auto& [image, annotations] : images) {
    KV_ASSIGN_OR_RETURN(registry::Descriptor config, put(image.config));
    json m = {
        {"schemaVersion", 2},
        {"mediaType", registry::kOciManifest},
        {"config",
         {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", config.digest}, {"size", config.size}}},
        {"layers", json::array()}};
    // Layers go in uncompressed, so here each layer's digest equals its diff_id in the config.
    for (const auto& layer : image.layers) {
      KV_ASSIGN_OR_RETURN(registry::Descriptor d, put(layer));
      m["layers"].push_back(
          {{"mediaType", "application/vnd.oci.image.layer.v1.tar"}, {"digest", d.digest}, {"size", d.size}});
    }
    // The manifest names the config and layers by digest, so it is stored after them, as one more
    // blob for the index to point to.
    KV_ASSIGN_OR_RETURN(registry::Descriptor manifest, put(m.dump()));
    index["manifests"].push_back({{"mediaType", registry::kOciManifest},
                                  {"digest", manifest.digest},
                                  {"size", manifest.size},
                                  {"annotations", annotations}});
    digests.push_back(manifest.digest);
  }
  std::ofstream(dir + "/oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  std::ofstream out(dir + "/index.json");
  out << index.dump();
  if (!out.flush()) return failf("cannot write %s/index.json", dir);
  return digests;
}

}  // namespace kv::testsupport
