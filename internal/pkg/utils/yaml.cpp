#include "internal/pkg/utils/yaml.hpp"

#include <yaml-cpp/eventhandler.h>

#include <map>
#include <sstream>
#include <utility>
#include <vector>

namespace kv::utils {
namespace {

// Counts the nodes as the events pass, an alias as the size its anchor's
// tree had; nothing is built, so the count itself takes no memory to speak of.
class ExpansionCounter : public YAML::EventHandler {
 public:
  explicit ExpansionCounter(const YamlLimits& limits) : limits_(limits) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { leaf(mark, anchor); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (!limits_.aliases) throw YAML::ParserException(mark, "aliases (*name) are not allowed in " + limits_.what);
    const auto it = sizes_.find(anchor);
    add(mark, it == sizes_.end() ? 1 : it->second);
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, const std::string&) override {
    leaf(mark, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  void add(const YAML::Mark& mark, std::size_t n) {
    total_ += n;
    if (total_ > limits_.maxNodes) {
      throw YAML::ParserException(mark, "the document stands for more than " + std::to_string(limits_.maxNodes) +
                                            " nodes once its aliases are expanded");
    }
  }
  void leaf(const YAML::Mark& mark, YAML::anchor_t anchor) {
    add(mark, 1);
    if (anchor != YAML::NullAnchor) sizes_[anchor] = 1;
  }
  void open(const YAML::Mark& mark, YAML::anchor_t anchor) {
    open_.emplace_back(anchor, total_);
    add(mark, 1);
  }
  void close() {
    const auto [anchor, start] = open_.back();
    open_.pop_back();
    if (anchor != YAML::NullAnchor) sizes_[anchor] = total_ - start;
  }

  const YamlLimits& limits_;
  std::size_t total_ = 0;
  std::map<YAML::anchor_t, std::size_t> sizes_;
  std::vector<std::pair<YAML::anchor_t, std::size_t>> open_;  // anchor, count when it opened
};

}  // namespace

Result<YAML::Node> ParseYaml(const std::string& text, const YamlLimits& limits) {
  try {
    std::istringstream events(text);
    YAML::Parser parser(events);
    ExpansionCounter counter(limits);
    while (parser.HandleNextDocument(counter)) {
    }
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  }
}

}  // namespace kv::utils
