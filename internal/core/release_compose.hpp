// A release's compose file: the project's own, with every service's image
// pinned by digest and nothing left to build, so that it runs the same
// images whenever it is brought back.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/core/release_files.hpp"
#include "internal/pkg/errors/errors.hpp"

namespace kv::core {

struct ComposeService {
  std::string name;
  std::string image;  // as written; empty when not given
  bool builds = false;
};

// The text with each named service's image replaced by its reference and its
// build section removed, and, with `where`, the files a release keeps
// (release_files.hpp) mounted from where it says. Scalars keep their quoting, so
// that docker-compose reads every value as it read the original ("80:80"
// stays a string).
[[nodiscard]] Result<std::string> PinCompose(const std::string& text, const std::map<std::string, std::string>& refs,
                                             const MountPlace& where = {});

// "host:port/name" of an image reference ("127.0.0.1:5000/app:1" ->
// "127.0.0.1:5000/app"): the tag and digest cut off.
std::string ImageRepository(const std::string& reference);
// "1" of "127.0.0.1:5000/app:1", "latest" when there is none.
std::string ImageTag(const std::string& reference);

}  // namespace kv::core
