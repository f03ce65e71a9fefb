#include "internal/pkg/utils/yaml.hpp"

#include <yaml-cpp/eventhandler.h>

#include <sstream>
#include <vector>

namespace kv::utils {
namespace {

// Refuses the first alias as the events pass, where its line and column are
// known; nothing is built.
class AliasRefusal : public YAML::EventHandler {
 public:
  explicit AliasRefusal(const std::string& what) : what_(what) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    throw YAML::ParserException(mark, "aliases (*name) are not allowed in " + what_);
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  const std::string& what_;
};

// The loaded document shares an anchor's tree among its aliases, so loading
// costs no more than the text; a reader's walk visits every alias's tree
// again. This walk counts what such a reader would visit and stops at the
// limit, so it costs at most the limit however far the aliases expand. A
// node is counted when it is found, before its children are looked at, so
// the pending list never holds more than the limit; a list, not recursion,
// since an anchor that holds an alias of itself is endless.
class ExpansionCount {
 public:
  explicit ExpansionCount(std::size_t limit) : limit_(limit) {}

  void walk(const YAML::Node& root) {
    found(root);
    while (!pending_.empty()) {
      const YAML::Node node = pending_.back();
      pending_.pop_back();
      if (node.IsSequence()) {
        for (const auto& item : node) found(item);
      } else {
        for (const auto& pair : node) {
          found(pair.first);
          found(pair.second);
        }
      }
    }
  }

 private:
  void found(const YAML::Node& node) {
    if (++total_ > limit_) {
      throw YAML::ParserException(node.Mark(), "the document stands for more than " + std::to_string(limit_) +
                                                   " nodes once its aliases are expanded");
    }
    if (node.IsSequence() || node.IsMap()) pending_.push_back(node);
  }

  std::size_t limit_;
  std::size_t total_ = 0;
  std::vector<YAML::Node> pending_;
};

}  // namespace

Result<YAML::Node> ParseYaml(const std::string& text, const YamlLimits& limits) {
  try {
    // An alias is written with '*'; a text without one needs no look.
    if (!limits.aliases && text.find('*') != std::string::npos) {
      std::istringstream events(text);
      YAML::Parser parser(events);
      AliasRefusal refusal(limits.what);
      while (parser.HandleNextDocument(refusal)) {
      }
    }
    YAML::Node doc = YAML::Load(text);
    ExpansionCount(limits.maxNodes).walk(doc);
    return doc;
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  }
}

}  // namespace kv::utils
