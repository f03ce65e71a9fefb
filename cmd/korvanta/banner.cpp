/*
 * Builds the block-letter logo and the framed text box as strings, leaving the printing to the
 * caller.
 */
#include "cmd/korvanta/banner.hpp"

#include <fmt/core.h>

#include <array>
#include <string_view>

namespace kv::cli {

std::string Banner() {
  // Each box-drawing character takes three bytes in UTF-8, so the size() of a line here is not its
  // width on screen.
  static constexpr std::array<std::string_view, 6> kLines = {
      "██╗  ██╗ ██████╗ ██████╗ ██╗   ██╗ █████╗ ███╗   ██╗████████╗ █████╗ ",
      "██║ ██╔╝██╔═══██╗██╔══██╗██║   ██║██╔══██╗████╗  ██║╚══██╔══╝██╔══██╗",
      "█████╔╝ ██║   ██║██████╔╝██║   ██║███████║██╔██╗ ██║   ██║   ███████║",
      "██╔═██╗ ██║   ██║██╔══██╗╚██╗ ██╔╝██╔══██║██║╚██╗██║   ██║   ██╔══██║",
      "██║  ██╗╚██████╔╝██║  ██║ ╚████╔╝ ██║  ██║██║ ╚████║   ██║   ██║  ██║",
      "╚═╝  ╚═╝ ╚═════╝ ╚═╝  ╚═╝  ╚═══╝  ╚═╝  ╚═╝╚═╝  ╚═══╝   ╚═╝   ╚═╝  ╚═╝",
  };
  std::string out;
  for (auto line : kLines) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string AttributionBox() {
  constexpr int kWidth = 63;
  static constexpr std::array<std::string_view, 3> kText = {
      "Korvanta - Docker and Registry deployment for servers",
      "Online and offline installation, images and application",
      "Run as root from the folder that holds configs/",
  };
  const std::string border(kWidth, '*');
  // One asterisk, three spaces, the text padded to 58 and a last asterisk make 63 columns. The
  // padding does not shorten, so a text over 58 characters would push the right edge out.
  auto framed = [&](std::string_view text) { return fmt::format("*   {:<{}}*\n", text, kWidth - 5); };
  std::string out = border + "\n" + framed("");
  for (auto t : kText) out += framed(t);
  out += framed("") + border + "\n";
  return out;
}

}  // namespace kv::cli
