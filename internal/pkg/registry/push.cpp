#include "internal/pkg/registry/push.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>

#include "internal/pkg/utils/digest.hpp"

namespace kv::registry {
namespace {

enum class Compression { None, Gzip, Zstd, Xz, Bzip2 };

Compression compressionOf(const unsigned char* head, std::size_t n) {
  const auto starts = [&](std::initializer_list<unsigned char> magic) {
    return n >= magic.size() && std::equal(magic.begin(), magic.end(), head);
  };
  if (starts({0x1f, 0x8b})) return Compression::Gzip;
  if (starts({0x28, 0xb5, 0x2f, 0xfd})) return Compression::Zstd;
  if (starts({0xfd, '7', 'z', 'X', 'Z', 0x00})) return Compression::Xz;
  if (starts({'B', 'Z', 'h'})) return Compression::Bzip2;
  return Compression::None;
}

// The first bytes of an entry, enough to tell its compression.
Result<Compression> sniff(const ImageArchive& archive, const std::string& entry) {
  std::array<unsigned char, 6> head{};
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

// What a compressed layer unpacks to, piece by piece, for its diff_id.
class Unpacker {
 public:
  virtual ~Unpacker() = default;
  virtual Status update(const char* data, std::size_t size,
                        const std::function<void(const char*, std::size_t)>& out) = 0;
  // REQUIRES: every byte was passed to update(). The engine refuses a
  // stream that stops inside a frame, even when all of the data came out.
  virtual Status finish() const = 0;
};

class GzipUnpacker final : public Unpacker {
 public:
  GzipUnpacker() { inflateInit2(&z_, 16 + MAX_WBITS); }
  ~GzipUnpacker() override { inflateEnd(&z_); }
  Status update(const char* data, std::size_t size, const std::function<void(const char*, std::size_t)>& out) override {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(size);
    while (z_.avail_in > 0) {
      z_.next_out = reinterpret_cast<Bytef*>(buf_.data());
      z_.avail_out = static_cast<uInt>(buf_.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      out(buf_.data(), buf_.size() - z_.avail_out);
      inMember_ = rc != Z_STREAM_END;
      if (rc == Z_STREAM_END) {
        inflateReset(&z_);  // another gzip member may follow
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail("the layer is not valid gzip");
      }
    }
    return {};
  }
  // The CRC and length of a member's trailer are part of what the engine checks.
  Status finish() const override {
    if (inMember_) return fail("the layer's gzip stream ends before its trailer (truncated)");
    return {};
  }

 private:
  z_stream z_{};
  bool inMember_ = true;
  std::array<char, 1 << 16> buf_{};
};

class ZstdUnpacker final : public Unpacker {
 public:
  ZstdUnpacker() : z_(ZSTD_createDStream()) {}
  ~ZstdUnpacker() override { ZSTD_freeDStream(z_); }
  Status update(const char* data, std::size_t size, const std::function<void(const char*, std::size_t)>& out) override {
    if (!z_) return fail("out of memory");
    ZSTD_inBuffer in{data, size, 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer o{buf_.data(), buf_.size(), 0};
      const std::size_t rc = ZSTD_decompressStream(z_, &o, &in);
      if (ZSTD_isError(rc)) return failf("the layer is not valid zstd: %s", ZSTD_getErrorName(rc));
      out(buf_.data(), o.pos);
      inFrame_ = rc != 0;  // 0: a frame ended; another may follow
    }
    return {};
  }
  Status finish() const override {
    if (inFrame_) return fail("the layer's zstd stream ends inside a frame (truncated)");
    return {};
  }

 private:
  ZSTD_DStream* z_;
  bool inFrame_ = true;
  std::array<char, 1 << 17> buf_{};
};

// The digest of bytes as they pass, and their diff_id: the digest itself,
// or that of what they unpack to.
class LayerHash {
 public:
  explicit LayerHash(Compression c) {
    if (c == Compression::Gzip) unpacker_ = std::make_unique<GzipUnpacker>();
    if (c == Compression::Zstd) unpacker_ = std::make_unique<ZstdUnpacker>();
  }

  Status update(const char* data, std::size_t size) {
    stored_.update(data, size);
    if (!unpacker_) return {};
    return unpacker_->update(data, size, [this](const char* d, std::size_t n) { unpacked_.update(d, n); });
  }
  // REQUIRES: every byte was passed to update(). Each hash is finished once
  // here: finishing one starts it over.
  Status finish() {
    if (unpacker_) KV_TRY(unpacker_->finish());
    digest_ = "sha256:" + stored_.hex();
    diffId_ = unpacker_ ? "sha256:" + unpacked_.hex() : digest_;
    return {};
  }
  // REQUIRES: finish() succeeded.
  const std::string& digest() const { return digest_; }
  const std::string& diffId() const { return diffId_; }

 private:
  std::unique_ptr<Unpacker> unpacker_;
  utils::Sha256 stored_, unpacked_;
  std::string digest_, diffId_;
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

std::string mediaTypeFor(Compression c) {
  if (c == Compression::Zstd) return kOciLayerZstd;
  return c == Compression::Gzip ? kDockerLayerGzip : kDockerLayer;
}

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
                             const ArchiveLayer& layer, bool vouched) {
  KV_ASSIGN_OR_RETURN(Compression c, sniff(archive, layer.entry));
  // The engine pulls plain, gzip and zstd layers; a registry has no name for
  // another compression.
  if (c == Compression::Xz || c == Compression::Bzip2) {
    return failf("layer %s is compressed with %s, which a registry cannot hand to the engine", layer.entry,
                 c == Compression::Xz ? "xz" : "bzip2");
  }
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
      // prove that its bytes are the ones named and unpack to the diff_id,
      // unless a verified manifest vouches for the name.
      if (c != Compression::None && !vouched) KV_TRY(readLayer(archive, layer, c, nullptr));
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
