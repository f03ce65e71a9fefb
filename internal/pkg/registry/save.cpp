/*
 * Copies a registry image into a tar file and can later tell whether such a tar still holds it.
 * SaveImage drives writeArchive, where every entry is a header() call followed by its data;
 * libarchive keeps one entry open at a time, so an entry's data must be complete before the next
 * header. Blobs pass from GetBlob through a running SHA-256 into the open entry. The closed tar is
 * flushed, then renamed, and a failure on the way removes the partial file. ArchiveHoldsImage
 * reads an archive back and hashes its layers.
 */
#include "internal/pkg/registry/save.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "internal/pkg/registry/archive.hpp"
#include "internal/pkg/registry/archive_image.hpp"
#include "internal/pkg/utils/digest.hpp"

namespace kv::registry {
namespace {

using nlohmann::json;
using WriterPtr = std::unique_ptr<archive, decltype(&archive_write_free)>;

// Cuts the 7 characters of "sha256:", so "sha256:ab12..." becomes "blobs/sha256/ab12...". The
// digest must carry that prefix; a string shorter than 7 makes substr throw.
std::string blobPath(const std::string& digest) { return "blobs/sha256/" + digest.substr(7); }

Status header(archive* a, const std::string& name, std::int64_t size) {
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), &archive_entry_free);
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_size(e.get(), size);
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) return failf("%s: %s", name, archive_error_string(a));
  return {};
}

Status addText(archive* a, const std::string& name, const std::string& text) {
  KV_TRY(header(a, name, static_cast<std::int64_t>(text.size())));
  if (archive_write_data(a, text.data(), text.size()) < 0) return failf("%s: %s", name, archive_error_string(a));
  return {};
}

// One blob from the registry into the open entry; its size was declared in
// the header, so a short or long answer is an error, as is a wrong digest.
Status addBlob(archive* a, const Client& client, const std::string& repository, const Descriptor& blob) {
  KV_TRY(header(a, blobPath(blob.digest), blob.size));
  utils::Sha256 sha;
  std::int64_t got = 0;
  KV_TRY(client.GetBlob(repository, blob.digest, [&](const char* data, std::size_t n) -> Status {
    got += static_cast<std::int64_t>(n);
    // Tested before the write because libarchive drops bytes beyond the declared size without
    // returning a negative count.
    if (got > blob.size) return failf("blob %s is longer than its %d bytes", blob.digest, blob.size);
    sha.update(data, n);
    if (archive_write_data(a, data, n) < 0) return fail(archive_error_string(a));
    return {};
  }));
  // libarchive pads a short entry with zeros, so a body of 8 bytes for a declared 10 would still
  // leave a well-formed tar.
  if (got != blob.size) return failf("blob %s: %d of %d bytes", blob.digest, got, blob.size);
  if (const std::string d = "sha256:" + sha.hex(); d != blob.digest) {
    return failf("blob %s arrived with digest %s", blob.digest, d);
  }
  return {};
}

// Layers keep the manifest's order, since docker load pairs them by position with the config's
// diff_ids. The braces around `reference` make RepoTags a list of one.
std::string dockerManifest(const ImageManifest& m, const std::string& reference) {
  json layers = json::array();
  for (const auto& l : m.layers) layers.push_back(blobPath(l.digest));
  return json::array({{{"Config", blobPath(m.config.digest)}, {"RepoTags", {reference}}, {"Layers", layers}}}).dump();
}

std::string ociIndex(const Manifest& manifest, const std::string& reference) {
  // "name-arm64:1.0" gives the ref name "1.0". Without a colon, npos + 1 wraps to 0 and the whole
  // reference is used.
  const auto colon = reference.rfind(':');
  json entry = {{"mediaType", manifest.mediaType},
                {"digest", manifest.digest},
                {"size", manifest.bytes.size()},
                {"annotations",
                 {{"io.containerd.image.name", reference},
                  {"org.opencontainers.image.ref.name", reference.substr(colon + 1)}}}};
  return json{{"schemaVersion", 2}, {"mediaType", kOciIndex}, {"manifests", json::array({entry})}}.dump();
}

Status writeArchive(const std::string& tmp, const Client& client, const std::string& repository,
                    const ResolvedImage& image, const std::string& reference, const BlobDone& done) {
  WriterPtr a(archive_write_new(), &archive_write_free);
  // Restricted pax adds extended headers only where plain ustar cannot describe an entry, such as
  // a blob of 8 GiB or more.
  archive_write_set_format_pax_restricted(a.get());
  if (archive_write_open_filename(a.get(), tmp.c_str()) != ARCHIVE_OK) {
    return failf("cannot write %s: %s", tmp, archive_error_string(a.get()));
  }
  KV_TRY(addText(a.get(), "oci-layout", R"({"imageLayoutVersion":"1.0.0"})"));
  KV_TRY(addBlob(a.get(), client, repository, image.parsed.config));
  // `done` is empty by default, and calling an empty std::function throws.
  if (done) done(image.parsed.config);
  for (const auto& layer : image.parsed.layers) {
    KV_TRY(addBlob(a.get(), client, repository, layer));
    if (done) done(layer);
  }
  // The bytes go in as received, not serialised again: the digest that names this entry and stands
  // in index.json covers them exactly.
  KV_TRY(addText(a.get(), blobPath(image.manifest.digest), image.manifest.bytes));
  KV_TRY(addText(a.get(), "index.json", ociIndex(image.manifest, reference)));
  KV_TRY(addText(a.get(), "manifest.json", dockerManifest(image.parsed, reference)));
  // Closing writes the end-of-archive blocks and can still fail, for example on a full disk. The
  // deleter would discard that error, so it is checked here.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return failf("cannot write %s: %s", tmp, archive_error_string(a.get()));
  return {};
}

Status syncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoError("open " + path));
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return std::unexpected(errnoError("fsync " + path));
  return {};
}

}  // namespace

Status SaveImage(const Client& client, const std::string& repository, const ResolvedImage& image,
                 const std::string& reference, const std::string& path, const std::string& partial,
                 const BlobDone& done) {
  const std::string& tmp = partial;
  auto s = writeArchive(tmp, client, repository, image, reference, done);
  // Flushed before the rename, so that a crash cannot leave `path` naming a file whose data never
  // reached the disk.
  if (s) s = syncFile(tmp);
  if (s && std::rename(tmp.c_str(), path.c_str()) != 0) s = std::unexpected(errnoError("rename " + tmp));
  if (!s) std::remove(tmp.c_str());
  return s;
}

bool ArchiveHoldsImage(const std::string& path, const Manifest& manifest) {
  std::error_code ec;
  // With `ec` a missing path or a failed stat gives false instead of an exception.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  auto archive = ImageArchive::Open(path);
  if (!archive) return false;
  auto images = ReadArchiveImages(*archive, "");
  if (!images || images->size() != 1 || !(*images)[0].original || (*images)[0].original->digest != manifest.digest) {
    return false;
  }
  for (const auto& layer : (*images)[0].layers) {
    utils::Sha256 sha;
    auto read = archive->stream(layer.entry, [&](const char* d, std::size_t n) -> Status {
      sha.update(d, n);
      return {};
    });
    // A layer listed without a digest never matches, because the computed string is never empty.
    if (!read || "sha256:" + sha.hex() != layer.digest) return false;
  }
  return true;
}

}  // namespace kv::registry
