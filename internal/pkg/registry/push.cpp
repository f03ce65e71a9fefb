#include "internal/pkg/registry/push.hpp"

#include <zlib.h>

#include <array>
#include <cstring>
#include <functional>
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

// The digest of bytes as they pass, and their diff_id: the digest itself,
// or that of what they gunzip to.
class LayerHash {
 public:
  explicit LayerHash(Compression c) : gzip_(c == Compression::Gzip) {
    if (gzip_) inflateInit2(&z_, 16 + MAX_WBITS);
  }
  ~LayerHash() {
    if (gzip_) inflateEnd(&z_);
  }
  LayerHash(const LayerHash&) = delete;
  LayerHash& operator=(const LayerHash&) = delete;

  Status update(const char* data, std::size_t size) {
    stored_.update(data, size);
    if (!gzip_) return {};
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(size);
    while (z_.avail_in > 0) {
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      unpacked_.update(out_.data(), out_.size() - z_.avail_out);
      inMember_ = rc != Z_STREAM_END;
      if (rc == Z_STREAM_END) {
        inflateReset(&z_);  // another gzip member may follow
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail("the layer is not valid gzip");
      }
    }
    return {};
  }
  // REQUIRES: every byte was passed to update(). The engine refuses a gzip
  // stream that stops before a member's trailer (its CRC and length), even
  // when all of the data came out.
  Status finish() const {
    if (gzip_ && inMember_) return fail("the layer's gzip stream ends before its trailer (truncated)");
    return {};
  }
  std::string digest() { return "sha256:" + stored_.hex(); }
  std::string diffId() { return gzip_ ? "sha256:" + unpacked_.hex() : digest(); }

 private:
  bool gzip_;
  bool inMember_ = true;
  z_stream z_{};
  std::array<Bytef, 1 << 16> out_{};
  utils::Sha256 stored_, unpacked_;
};

// Streams the layer from the archive through the hashes (and to `upload`
// when given) and checks it whole: its gzip complete, its diff_id the
// config's, its digest the one it is filed under when it has one.
Status readLayer(const ImageArchive& archive, const ArchiveLayer& layer, Compression c, BlobUpload* upload) {
  LayerHash hash(c);
  KV_TRY_WRAP(archive.stream(layer.entry,
                             [&](const char* data, std::size_t n) -> Status {
                               KV_TRY(hash.update(data, n));
                               return upload ? upload->write(data, n) : Status{};
                             }),
              "layer " + layer.entry);
  KV_TRY_WRAP(hash.finish(), "layer " + layer.entry);
  if (const std::string got = hash.diffId(); got != layer.diffId) {
    return failf("layer %s: its content digest %s differs from the config's diff_id %s", layer.entry, got,
                 layer.diffId);
  }
  if (const std::string got = hash.digest(); !layer.digest.empty() && got != layer.digest) {
    return failf("layer %s: its bytes hash to %s, not to the %s it is filed under", layer.entry, got, layer.digest);
  }
  return {};
}

std::string mediaTypeFor(Compression c) { return c == Compression::Gzip ? kDockerLayerGzip : kDockerLayer; }

// Sends an entry of the archive as one blob; expected: "" or the digest its
// bytes must have. `read` streams the entry into the upload.
Result<std::string> upload(const Client& client, const std::string& repository, const std::string& expected,
                           const BlobCheck& held, const std::function<Status(BlobUpload&)>& read) {
  auto sent = [&]() -> Result<std::string> {
    KV_ASSIGN_OR_RETURN(auto up, client.StartUpload(repository));
    KV_TRY(read(*up));
    return up->finish(expected);
  }();
  if (!sent) return std::unexpected(UploadFailure(repository, expected, held, sent.error()));
  return sent;
}

}  // namespace

Result<Descriptor> PushConfig(const Client& client, const std::string& repository, const ImageArchive& archive,
                              const ArchiveImage& image) {
  Descriptor d{kDockerConfig, image.configDigest, image.configSize};
  KV_ASSIGN_OR_RETURN(BlobCheck held, client.CheckBlob(repository, d.digest));
  if (held.present) return d;
  KV_TRY(upload(client, repository, d.digest, held, [&](BlobUpload& up) -> Status {
    KV_TRY_WRAP(archive.stream(image.configEntry, [&](const char* p, std::size_t n) { return up.write(p, n); }),
                "config " + image.configEntry);
    return {};
  }));
  return d;
}

Result<Descriptor> PushLayer(const Client& client, const std::string& repository, const ImageArchive& archive,
                             const ArchiveLayer& layer) {
  KV_ASSIGN_OR_RETURN(Compression c, sniff(archive, layer.entry));
  if (c == Compression::Other) return failf("layer %s is compressed in a form the engine cannot load", layer.entry);
  Descriptor d{layer.mediaType.empty() ? mediaTypeFor(c) : layer.mediaType, layer.digest, layer.size};
  // Stored plain, a layer's digest is its diff_id; a name that says
  // otherwise would tag an image whose pull the engine refuses.
  if (c == Compression::None && !d.digest.empty() && d.digest != layer.diffId) {
    return failf("layer %s: it is filed under %s, but the config's diff_id for it is %s", layer.entry, d.digest,
                 layer.diffId);
  }
  if (d.digest.empty() && c == Compression::None) d.digest = layer.diffId;
  BlobCheck held;
  if (!d.digest.empty()) {
    KV_ASSIGN_OR_RETURN(held, client.CheckBlob(repository, d.digest));
    if (held.present) {
      // The registry's copy is what the name stands for. A plain layer's
      // name is its diff_id, checked above; a compressed one is read to
      // prove that its bytes are the ones named and unpack to the diff_id.
      if (c != Compression::None) KV_TRY(readLayer(archive, layer, c, nullptr));
      return d;
    }
  }
  KV_ASSIGN_OR_RETURN(d.digest, upload(client, repository, d.digest, held,
                                       [&](BlobUpload& up) { return readLayer(archive, layer, c, &up); }));
  return d;
}

Manifest ManifestFor(const ArchiveImage& image, const Descriptor& config, const std::vector<Descriptor>& layers) {
  if (image.original) return *image.original;
  Manifest m{kDockerManifest, BuildManifest(config, layers), ""};
  m.digest = utils::Sha256Digest(m.bytes);
  return m;
}

}  // namespace kv::registry
