// Keeping secrets out of what the tool writes: its logs, the audit log, the
// terminal and the records it keeps. One list of the names that speak of a
// secret serves them all, so a name is hidden everywhere or nowhere.
#pragma once

#include <string>
#include <string_view>

namespace kv::utils {

// Whether a name (an option, an environment variable, a key) says its value
// is a secret. Any case and separator: a part of the name that is PWD, PAT or
// KEY (MYSQL_PWD, GH_PAT, api-key, apiKeys), or one that holds PASS, TOKEN,
// SECRET or CREDENTIAL (password, --registry-token). PATH or --keyring are
// not secrets.
bool NamesSecret(std::string_view name);

// scheme://user:password@host becomes scheme://user:***@host wherever it
// stands in the text.
std::string RedactURLCredentials(std::string text);

// A text with every secret hidden: URL passwords, and the value of each
// NAME=value or NAME: value whose name speaks of a secret (up to the next
// space).
std::string RedactSecrets(std::string_view text);

}  // namespace kv::utils
