// The two ways a compose project takes values from outside its files: the
// KEY=VALUE files (.env, env_file) and ${VAR} interpolation, read the way
// docker-compose reads them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/errors/errors.hpp"

namespace kv::core {

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The entries of a .env or env_file text, in order: `export` prefixes,
// comments, single quotes (literal), double quotes (with \n, \t, \\ and \"
// escapes, across lines) and unquoted values (cut at " #"). `what` names the
// file in a refusal.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(const std::string& text,
                                                                                   const std::string& what);

// The text with $$, $VAR and ${VAR}, ${VAR:-default}, ${VAR-default},
// ${VAR:?message}, ${VAR?message}, ${VAR:+other} and ${VAR+other} replaced.
// A variable without a value and without a default is refused: a password
// that silently became empty would be worse than a stop.
[[nodiscard]] Result<std::string> Interpolate(std::string_view text, const EnvLookup& lookup);

}  // namespace kv::core
