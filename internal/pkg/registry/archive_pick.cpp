// Which image of an archive its file name stands for.
#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/pkg/registry/archive_image.hpp"

namespace kv::registry {
namespace {

struct Ref {
  std::string repository, tag;
};

// A reference's repository and tag, its registry part and digest left out.
Ref split(const std::string& reference) {
  // "docker.io/library/a:1@sha256:ab" becomes "a:1@sha256:ab", then "a:1", then repository "a" and
  // tag "1". The digest has to go before the search for a colon, because it contains one itself.
  std::string r = WithoutRegistry(reference);
  if (const auto at = r.find('@'); at != std::string::npos) r.resize(at);
  const auto colon = r.rfind(':'), slash = r.rfind('/');
  // A colon before the last slash belongs to the path and starts no tag: "x/y:1/z" is all
  // repository.
  if (colon == std::string::npos || (slash != std::string::npos && colon < slash)) return {r, ""};
  return {r.substr(0, colon), r.substr(colon + 1)};
}

// Two index entries that name one manifest are one image, not a choice.
std::string identity(const ArchiveImage& img) {
  if (img.original) return img.original->digest;
  std::string id = img.configDigest;
  // Without a manifest digest the layer paths are added, so images that share a config but name
  // different layer files count as different.
  for (const auto& layer : img.layers) id += " " + layer.entry;
  return id;
}

// Builds the list for error messages: each name once, in archive order, and the config digest for
// an image that has no name.
std::string heldReferences(const std::vector<ArchiveImage>& images) {
  std::vector<std::string> shown;
  for (const auto& img : images) {
    std::vector<std::string> names = img.repoTags;
    names.insert(names.end(), img.refNames.begin(), img.refNames.end());
    if (names.empty()) names.push_back("an image without a name (config " + img.configDigest + ")");
    for (auto& n : names) {
      if (std::ranges::find(shown, n) == shown.end()) shown.push_back(std::move(n));
    }
  }
  return fmt::format("{}", fmt::join(shown, ", "));
}

// The image `fits` chooses: nullptr when it fits none, an error when it fits
// two different ones.
Result<const ArchiveImage*> onlyOne(const std::vector<ArchiveImage>& images,
                                    const std::function<bool(const ArchiveImage&)>& fits, const std::string& what) {
  // Points into `images`, so the caller's vector must outlive the result.
  const ArchiveImage* chosen = nullptr;
  std::set<std::string> seen;
  for (const auto& img : images) {
    if (!fits(img)) continue;
    if (!chosen) chosen = &img;
    seen.insert(identity(img));
  }
  // Identities are counted, not matches: two entries with one manifest digest leave a single
  // identity, and the first entry is returned.
  if (seen.size() > 1) {
    return failf("%s could be any of %d different images of the archive, which holds %s", what,
                 static_cast<int>(seen.size()), heldReferences(images));
  }
  return chosen;
}

bool anyRef(const ArchiveImage& img, const std::function<bool(const Ref&)>& match) {
  return std::ranges::any_of(img.repoTags, [&](const std::string& r) { return match(split(r)); });
}

}  // namespace

std::string WithoutRegistry(const std::string& reference) {
  const auto slash = reference.find('/');
  if (slash == std::string::npos) return reference;
  const std::string host = reference.substr(0, slash);
  // In "team/app" the first part has no dot or colon and is not "localhost", so it is a namespace
  // and stays.
  if (host.find_first_of(".:") == std::string::npos && host != "localhost") return reference;
  std::string rest = reference.substr(slash + 1);
  // The engine files a one-word name of Docker Hub under library/.
  const bool hub = host == "docker.io" || host == "index.docker.io" || host == "registry-1.docker.io";
  // The 8 is the length of "library/". "docker.io/library/a" gives "a", but
  // "docker.io/library/a/b" keeps its prefix because another slash follows.
  if (hub && rest.starts_with("library/") && rest.find('/', 8) == std::string::npos) rest.erase(0, 8);
  return rest;
}

Result<const ArchiveImage*> PickImage(const std::vector<ArchiveImage>& images, const std::string& repository,
                                      const std::string& tag) {
  // The request goes through the same split as the saved tags, so a registry part on either side
  // does not prevent a match.
  const Ref wanted = split(repository + ":" + tag);
  const std::string asked = repository + ":" + tag;
  // Strictest rule first; the loop below depends on this order.
  const std::function<bool(const ArchiveImage&)> rules[] = {
      [&](const ArchiveImage& img) {
        return anyRef(img, [&](const Ref& r) { return r.repository == wanted.repository && r.tag == wanted.tag; });
      },
      [&](const ArchiveImage& img) { return std::ranges::find(img.refNames, tag) != img.refNames.end(); },
      [&](const ArchiveImage& img) {
        return anyRef(img, [&](const Ref& r) { return r.repository == wanted.repository; });
      },
  };
  for (const auto& fits : rules) {
    // An ambiguous rule returns its error at once and does not fall through to a weaker one.
    KV_ASSIGN_OR_RETURN(const ArchiveImage* chosen, onlyOne(images, fits, asked));
    if (chosen) return chosen;
  }
  if (images.empty()) return fail("the archive holds no image");
  std::set<std::string> distinct;
  for (const auto& img : images) distinct.insert(identity(img));
  // No name matched, but every entry is the same image, so there is nothing to confuse it with.
  if (distinct.size() == 1) return &images.front();
  return failf("none of the archive's %d images is %s; it holds %s", static_cast<int>(distinct.size()), asked,
               heldReferences(images));
}

}  // namespace kv::registry
