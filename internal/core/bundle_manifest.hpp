// The bundle's manifest, ARCH/korvanta-bundle.json: what made the bundle, for
// which architecture, its components and images, and every file of the folder
// with its size and SHA-256. It is the root of trust of an offline install:
// the detached signature beside it (korvanta-bundle.json.sig) covers its
// exact bytes, and the manifest covers everything else. SHA256SUMS is written
// from the same data for people and scripts; it is not trusted on its own.
//
// docs/bundle.schema.json describes the document.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/pkg/errors/errors.hpp"

namespace kv::core {

inline constexpr const char* kManifestFile = "korvanta-bundle.json";
inline constexpr const char* kSignatureFile = "korvanta-bundle.json.sig";
inline constexpr int kBundleFormat = 1;

struct BundleFile {
  std::string path;  // relative to the architecture folder, '/'-separated
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
  bool operator==(const BundleFile&) const = default;
};

struct BundleImage {
  std::string file;                 // "images/nginx#1.26-alpine"
  std::string name, tag;            // as the local registry will know it
  std::string manifestDigest;       // "sha256:..."; empty when the archive does not say
  std::string configDigest;         // "sha256:..." of the image's config; empty in older manifests
  std::vector<std::string> layers;  // digests of its layers as stored, where the archive says
  bool operator==(const BundleImage&) const = default;
};

struct BundleComponent {
  std::string name, file, version;  // version empty when not known
  bool operator==(const BundleComponent&) const = default;
};

struct BundleManifest {
  int format = kBundleFormat;
  std::string tool;  // the version of korvanta that wrote it
  std::string arch;
  std::vector<BundleComponent> components;
  std::vector<BundleImage> images;
  std::vector<BundleFile> files;  // in byte order of path
  bool operator==(const BundleManifest&) const = default;
};

// Whether a folder entry is the bundle's own bookkeeping rather than content.
bool IsBundleBookkeeping(const std::string& relativePath);

// Every entry below dir that is content, relative to it, in byte order: the
// manifest, its signature and SHA256SUMS left out. Anything that is not a
// regular file or folder (a link, a device) is listed too, so that the
// verification can refuse it.
[[nodiscard]] Result<std::vector<std::string>> ListBundleEntries(const std::string& dir);

// Size and SHA-256 of each file, hashed on up to `threads` threads at once.
[[nodiscard]] Result<std::vector<BundleFile>> HashBundleFiles(const std::string& dir,
                                                              const std::vector<std::string>& paths, int threads);

// The threads that pay off for hashing on this machine (two where there are two cores or more).
int HashThreads();

// The manifest of the folder as it is: components from the configuration
// and the file names, images from images/ (digests from the archives where
// they carry them, else from knownDigests, keyed by file), every file hashed.
[[nodiscard]] Result<BundleManifest> DescribeBundle(const std::string& dir, const std::string& arch,
                                                    const config::Config& config,
                                                    const std::map<std::string, std::string>& knownDigests = {});

// The document's exact bytes: what a signature covers.
std::string ManifestText(const BundleManifest& manifest);
// The same files as "hex  path" lines, as sha256sum writes them.
std::string SumsText(const BundleManifest& manifest);

// Reads a document written by ManifestText (or by hand); fails naming the
// field that is missing or of the wrong kind, and for a format it does not know.
[[nodiscard]] Result<BundleManifest> ParseManifest(std::string_view text);

// Writes ARCH/korvanta-bundle.json and ARCH/SHA256SUMS; a signature left
// from an earlier manifest no longer covers it and is removed.
[[nodiscard]] Status WriteManifest(const std::string& dir, const BundleManifest& manifest);

// The architecture folder a command names: DIR/ARCH, or DIR itself when it
// is one ("x86_64", "aarch64", or holds a manifest). Without arch, the one
// architecture folder DIR holds; two are an error asking for --arch.
[[nodiscard]] Result<std::string> BundleArchFolder(const std::string& dir, const std::string& arch);

// A manifest path that stays in the folder: relative, no "." or ".."
// segment, no empty segment, no backslash or NUL. The reason when not.
std::string UnsafeManifestPath(const std::string& path);

}  // namespace kv::core
