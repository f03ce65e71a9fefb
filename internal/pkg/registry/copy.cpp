/*
 * Copies an image between registries: ResolveImage settles on one image manifest, then CopyImage
 * sends its config and layers through CopyBlob and puts the manifest last. Blob data goes from the
 * download's callback straight into the upload.
 */
#include "internal/pkg/registry/copy.hpp"

namespace kv::registry {

Result<ResolvedImage> ResolveImage(const Client& client, const std::string& repository, const std::string& reference,
                                   const std::string& arch) {
  KV_ASSIGN_OR_RETURN(Manifest m, client.GetManifest(repository, reference));
  if (IsIndex(m.mediaType)) {
    KV_ASSIGN_OR_RETURN(Descriptor entry, PickPlatform(m.bytes, arch));
    // Replaces the index with the chosen entry's manifest. Fetching it by digest makes GetManifest
    // verify the bytes.
    KV_ASSIGN_OR_RETURN(m, client.GetManifest(repository, entry.digest));
  }
  KV_ASSIGN_OR_RETURN(ImageManifest parsed, ParseImageManifest(m.bytes, m.mediaType));
  // PutManifest sends this type as the Content-Type, so a missing or generic one gives way to the
  // parsed one.
  if (m.mediaType.empty() || m.mediaType == "application/json") m.mediaType = parsed.mediaType;
  return ResolvedImage{std::move(m), std::move(parsed)};
}

Status CopyBlob(const Client& from, const std::string& fromRepository, const Client& to,
                const std::string& toRepository, const Descriptor& blob) {
  KV_ASSIGN_OR_RETURN(BlobCheck held, to.CheckBlob(toRepository, blob.digest));
  if (held.present) return {};
  // Called on the spot, so that each early return lands in the one error path below, after the
  // unfinished upload has been cancelled.
  auto sent = [&]() -> Status {
    KV_ASSIGN_OR_RETURN(auto upload, to.StartUpload(toRepository));
    // A failed write stops the download too, as its error travels back through the sink.
    KV_TRY(from.GetBlob(fromRepository, blob.digest,
                        [&](const char* data, std::size_t n) { return upload->write(data, n); }));
    auto committed = upload->finish(blob.digest);
    if (!committed) return failWrap("blob " + blob.digest, committed.error());
    return {};
  }();
  if (!sent) return std::unexpected(UploadFailure(toRepository, blob.digest, held, sent.error()));
  return {};
}

Status CopyImage(const Client& from, const std::string& fromRepository, const ResolvedImage& image, const Client& to,
                 const std::string& toRepository, const std::string& tag) {
  // Blobs go before the manifest that names them, so the tag never points at an image still being
  // copied. A repeated run skips the blobs already present.
  KV_TRY(CopyBlob(from, fromRepository, to, toRepository, image.parsed.config));
  for (const auto& layer : image.parsed.layers) KV_TRY(CopyBlob(from, fromRepository, to, toRepository, layer));
  return to.PutManifest(toRepository, tag, image.manifest);
}

}  // namespace kv::registry
