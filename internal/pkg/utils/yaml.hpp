// YAML text read into a document with its aliases bounded. An alias stands
// for the whole tree of its anchor, so a few kilobytes of anchors that name
// each other stand for billions of nodes, which any walk or copy of the
// document then visits: every reader of YAML goes through here.
#pragma once

#include <cstddef>
#include <string>

#include <yaml-cpp/yaml.h>

#include "internal/pkg/errors/errors.hpp"

namespace kv::utils {

struct YamlLimits {
  bool aliases = true;             // false: any alias is refused
  std::string what = "this file";  // how a refusal names the text
  // The nodes of the document with every alias counted as the tree it
  // stands for; far above any compose file or configuration.
  std::size_t maxNodes = 200000;
};

// Fails with the parser's message, or with the line and column where the
// expanded document outgrew the limit.
[[nodiscard]] Result<YAML::Node> ParseYaml(const std::string& text, const YamlLimits& limits = {});

}  // namespace kv::utils
