/*
 * Adds operator comments to YAML text by working on its lines, without a YAML parser. Annotated
 * cuts the text at its unindented key lines, then writes the sections back in the same order, with
 * the table's note above a section and any lines from onlineExamples below its body. Both steps
 * rely on the layout of the input: section keys at column zero with nothing after the colon, and
 * the keys inside them indented by exactly four spaces.
 */
#include "internal/config/config_comments.hpp"

#include <map>
#include <sstream>
#include <vector>

namespace kv::config {
namespace {

const std::map<std::string, std::string> kSectionNotes = {
    {"app", "The application: database and TLS files, releases kept, and the health gate of `app deploy`."},
    {"backup", "Where backups are kept, for how many days, and how many are always kept."},
    {"bundle", "How an offline install trusts its bundle: verify (always, if-signed, never) and trusted_keys."},
    {"docker", "The container engine: version, data root, program and daemon.json folders, unit name."},
    {"download", "The images to load, and where an online install fetches images and programs."},
    {"log", "The log file under logs/: lowest level recorded, line format (text or json), where lines go."},
    {"registry", "The local image registry: version, port, folders and unit."},
    {"system", "The OS packages that `deps install` and `deps update` manage."},
};

// Lines to append to a section whose keys lack what an online install needs.
std::vector<std::string> onlineExamples(const std::string& section, const std::string& body, const Config& c) {
  // The body starts with the section's own key line, so a key below it has a newline in front to
  // match. A commented-out key has a # after the spaces and does not match, so it counts as not
  // set.
  if (section == "registry" && body.find("\n    download_url:") == std::string::npos) {
    return {"    # The mirror an online install downloads the programs from, as <download_url>/" +
                std::string(kArchFolder) + "/<file>:",
            "    # download_url: " + std::string(kDefaultDownloadURL)};
  }
  if (section == "download" && body.find("\n    checksums:") == std::string::npos) {
    std::vector<std::string> lines = {"    # The MD5 digest an online install checks each downloaded program against:",
                                      "    # checksums:"};
    const std::string arch = kArchFolder;
    for (const std::string& file :
         {c.DockerArchiveName(), std::string("docker-compose"), std::string("registry"), std::string("jq")}) {
      lines.push_back("    #     " + arch + "/" + file + ": 0123456789abcdef0123456789abcdef");
    }
    return lines;
  }
  return {};
}

// "registry:" starts a section; "    port: 5000" does not, nor does "log: {}", which ends in a
// brace and so stays with the text before it.
bool isSectionStart(const std::string& line) {
  return !line.empty() && line[0] != ' ' && line[0] != '#' && line.back() == ':';
}

}  // namespace

std::string Annotated(const std::string& yaml, const Config& c) {
  // Split at the top-level keys; each section is its key line and body.
  std::vector<std::pair<std::string, std::string>> sections;
  std::string preamble;
  std::istringstream in(yaml);
  for (std::string line; std::getline(in, line);) {
    if (isSectionStart(line)) {
      // The name drops its colon to match the keys of kSectionNotes; the text keeps the whole
      // line.
      sections.emplace_back(line.substr(0, line.size() - 1), line + "\n");
    } else {
      (sections.empty() ? preamble : sections.back().second) += line + "\n";
    }
  }
  std::string out = preamble;
  for (const auto& [name, text] : sections) {
    if (auto note = kSectionNotes.find(name); note != kSectionNotes.end()) out += "# " + note->second + "\n";
    out += text;
    for (const auto& line : onlineExamples(name, text, c)) out += line + "\n";
  }
  return out;
}

}  // namespace kv::config
