#include "internal/pkg/registry/push.hpp"

#include <zlib.h>

#include <array>
#include <cstring>
#include <memory>

#include "internal/pkg/utils/digest.hpp"

namespace kv::registry {
namespace {

enum class Compression { None, Gzip, Other };

Compression compressionOf(const unsigned char* head, std::size_t n) {
  if (n >= 2 && head[0] == 0x1f && head[1] == 0x8b) return Compression::Gzip;
  if (n >= 4 && head[0] == 0x28 && head[1] == 0xb5 && head[2] == 0x2f && head[3] == 0xfd) return Compression::Other;
  return Compression::None;
}

// The first bytes of an entry, enough to tell its compression.
Result<Compression> sniff(const ImageArchive& archive, const std::string& entry) {
  std::array<unsigned char, 4> head{};
  std::size_t got = 0;
  auto s = archive.stream(entry, [&](const char* d, std::size_t n) -> Status {
    const std::size_t take = std::min(n, head.size() - got);
    std::memcpy(head.data() + got, d, take);
    got += take;
    // Failing the sink is how the read stops early: the head is all we need.
    if (got == head.size()) return fail("enough");
    return {};
  });
  if (!s && got < head.size()) return std::unexpected(s.error());
  return compressionOf(head.data(), got);
}

// The diff_id of bytes as they pass: their own digest, or that of what
// they gunzip to.
class DiffIdHash {
 public:
  explicit DiffIdHash(Compression c) : gzip_(c == Compression::Gzip) {
    if (gzip_) inflateInit2(&z_, 16 + MAX_WBITS);
  }
  ~DiffIdHash() {
    if (gzip_) inflateEnd(&z_);
  }
  Status update(const char* data, std::size_t size) {
    if (!gzip_) {
      sha_.update(data, size);
      return {};
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(size);
    while (z_.avail_in > 0) {
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      sha_.update(out_.data(), out_.size() - z_.avail_out);
      if (rc == Z_STREAM_END) {
        inflateReset(&z_);  // another gzip member may follow
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail("the layer is not valid gzip");
      }
    }
    return {};
  }
  std::string digest() { return "sha256:" + sha_.hex(); }

 private:
  bool gzip_;
  z_stream z_{};
  std::array<Bytef, 1 << 16> out_{};
  utils::Sha256 sha_;
};

std::string mediaTypeFor(Compression c) { return c == Compression::Gzip ? kDockerLayerGzip : kDockerLayer; }

}  // namespace

Result<Descriptor> PushConfig(const Client& client, const std::string& repository, const ArchiveImage& image) {
  Descriptor d{kDockerConfig, image.configDigest, static_cast<std::int64_t>(image.configBytes.size())};
  KV_ASSIGN_OR_RETURN(bool present, client.HasBlob(repository, d.digest));
  if (!present) KV_TRY(client.PutBlob(repository, image.configBytes, d.digest));
  return d;
}

Result<Descriptor> PushLayer(const Client& client, const std::string& repository, const ImageArchive& archive,
                             const ArchiveLayer& layer) {
  KV_ASSIGN_OR_RETURN(Compression c, sniff(archive, layer.entry));
  if (c == Compression::Other) return failf("layer %s is compressed in a form the engine cannot load", layer.entry);
  Descriptor d{layer.mediaType.empty() ? mediaTypeFor(c) : layer.mediaType, layer.digest, layer.size};
  // Stored plain, a layer's digest is its diff_id.
  if (d.digest.empty() && c == Compression::None) d.digest = layer.diffId;
  if (!d.digest.empty()) {
    KV_ASSIGN_OR_RETURN(bool present, client.HasBlob(repository, d.digest));
    if (present) return d;
  }
  KV_ASSIGN_OR_RETURN(auto upload, client.StartUpload(repository));
  DiffIdHash diffId(c);
  KV_TRY_WRAP(archive.stream(layer.entry,
                             [&](const char* data, std::size_t n) -> Status {
                               KV_TRY(diffId.update(data, n));
                               return upload->write(data, n);
                             }),
              "layer " + layer.entry);
  if (const std::string got = diffId.digest(); got != layer.diffId) {
    return failf("layer %s: its content digest %s differs from the config's diff_id %s", layer.entry, got,
                 layer.diffId);
  }
  auto committed = upload->finish(d.digest);
  if (!committed) return failWrap("layer " + layer.entry, committed.error());
  d.digest = *committed;
  return d;
}

Manifest ManifestFor(const ArchiveImage& image, const Descriptor& config, const std::vector<Descriptor>& layers) {
  if (image.original) return *image.original;
  Manifest m{kDockerManifest, BuildManifest(config, layers), ""};
  m.digest = utils::Sha256Digest(m.bytes);
  return m;
}

}  // namespace kv::registry
