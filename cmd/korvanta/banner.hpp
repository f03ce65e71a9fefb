// The root command's banner and attribution box.
#pragma once

#include <string>

namespace kv::cli {

// Six lines of block letters spelling the product name.
std::string Banner();
// Seven lines framed by asterisks, 63 columns wide.
std::string AttributionBox();

}  // namespace kv::cli
