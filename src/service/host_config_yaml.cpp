// Strict reading of the host configuration file. yaml-cpp's node API merges
// away what the rules need (duplicate keys, ~ versus an empty value, quoted
// versus plain scalars), so the document is read from the parser's events
// into a small tree of our own.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "src/service/host_config.h"

namespace vexaloft_host_v2_lib::service {
namespace {

struct YNode {
  enum class Kind { Null, Scalar, Seq, Map } kind = Kind::Null;
  bool plain = true;           // scalar written without quotes
  bool explicit_null = false;  // null written as ~ or null (not left empty)
  std::string text;            // scalar value, or an explicit null's token
  YAML::Mark mark;
  std::vector<std::shared_ptr<const YNode>> items;
  std::vector<std::pair<std::shared_ptr<const YNode>, std::shared_ptr<const YNode>>> entries;
};
using NodePtr = std::shared_ptr<const YNode>;

struct ReadError {
  std::string message;
  YAML::Mark mark;
};

// The null token written at `pos`, if any (an empty value's event points at
// whatever follows it, which may be a key that merely reads "null").
std::optional<std::string> null_token_at(std::string_view src, std::size_t pos) {
  if (pos >= src.size()) return std::nullopt;
  for (std::string_view word : {"~", "null", "Null", "NULL"}) {
    if (src.substr(pos, word.size()) != word) continue;
    std::size_t end = pos + word.size();
    if (end < src.size() && std::string_view(" \t\r\n,]}#").find(src[end]) == std::string_view::npos) continue;
    std::size_t next = end;
    while (next < src.size() && (src[next] == ' ' || src[next] == '\t')) ++next;
    if (next < src.size() && src[next] == ':') return std::nullopt;
    return std::string(word);
  }
  return std::nullopt;
}

class TreeBuilder final : public YAML::EventHandler {
 public:
  explicit TreeBuilder(std::string_view src) : src_(src) {}
  NodePtr root() const { return root_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto n = std::make_shared<YNode>();
    n->mark = mark;
    if (auto tok = null_token_at(src_, static_cast<std::size_t>(mark.pos))) {
      n->explicit_null = true;
      n->text = *tok;
    }
    add(std::move(n), anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw ReadError{"unknown anchor", mark};
    add(it->second, 0);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    auto n = std::make_shared<YNode>();
    n->kind = YNode::Kind::Scalar;
    n->plain = tag != "!";
    n->text = value;
    n->mark = mark;
    add(std::move(n), anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(YNode::Kind::Seq, mark, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(YNode::Kind::Map, mark, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    std::shared_ptr<YNode> node;
    YAML::anchor_t anchor;
    NodePtr key;
  };
  void open(YNode::Kind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
    auto n = std::make_shared<YNode>();
    n->kind = kind;
    n->mark = mark;
    stack_.push_back(Frame{std::move(n), anchor, nullptr});
  }
  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // Anchors become usable once their node is complete, so no alias can
    // make a cycle.
    add(std::move(f.node), f.anchor);
  }
  void add(NodePtr n, YAML::anchor_t anchor) {
    if (anchor != 0) anchors_[anchor] = n;
    if (stack_.empty()) {
      root_ = std::move(n);
      return;
    }
    Frame& top = stack_.back();
    if (top.node->kind == YNode::Kind::Seq) {
      top.node->items.push_back(std::move(n));
    } else if (!top.key) {
      top.key = std::move(n);
    } else {
      top.node->entries.emplace_back(std::move(top.key), std::move(n));
      top.key = nullptr;
    }
  }

  std::string_view src_;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, NodePtr> anchors_;
  NodePtr root_;
};

// Plain scanners for the number forms a YAML 1.2 reader recognises. The text
// comes from the file: no backtracking matcher, whose recursion grows with the
// text's length, ever sees it.
bool digits(std::string_view t, std::size_t& i, auto is_digit) {
  const std::size_t start = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  return i > start;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
std::size_t after_sign(std::string_view t) { return !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0; }

// [-+]?(0|[1-9][0-9]*|0x[0-9a-fA-F]+|0o[0-7]+)
bool is_integer(std::string_view t) {
  std::size_t i = after_sign(t);
  const auto rest = t.substr(i);
  if (rest.starts_with("0x")) return (i += 2, digits(t, i, is_hex) && i == t.size());
  if (rest.starts_with("0o")) return (i += 2, digits(t, i, is_oct) && i == t.size());
  if (rest == "0") return true;
  return !rest.empty() && rest[0] != '0' && digits(t, i, is_dec) && i == t.size();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_floating(std::string_view t) {
  std::size_t i = after_sign(t);
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits(t, i, is_dec)) return false;
  } else {
    if (!digits(t, i, is_dec)) return false;
    if (i < t.size() && t[i] == '.') {
      ++i;
      digits(t, i, is_dec);
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    if (!digits(t, i, is_dec)) return false;
  }
  return i == t.size();
}

// The reader's description of an unexpected value.
std::string describe(const YNode& n) {
  switch (n.kind) {
    case YNode::Kind::Null: return "unit value";
    case YNode::Kind::Seq: return "sequence";
    case YNode::Kind::Map: return "map";
    case YNode::Kind::Scalar: break;
  }
  if (n.plain) {
    static const std::set<std::string> bools{"true", "True", "TRUE", "false", "False", "FALSE"};
    if (bools.contains(n.text)) return fmt::format("boolean `{}`", n.text == "true" || n.text == "True" || n.text == "TRUE");
    if (is_integer(n.text)) return fmt::format("integer `{}`", n.text);
    if (is_floating(n.text)) return fmt::format("floating point `{}`", n.text);
  }
  std::string quoted;
  for (char c : n.text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format("string \"{}\"", quoted);
}

[[noreturn]] void invalid_type(const YNode& n, std::string_view expected) {
  throw ReadError{fmt::format("invalid type: {}, expected {}", describe(n), expected), n.mark};
}

std::optional<std::string> optional_text(const YNode& n) {
  if (n.kind == YNode::Kind::Null) return std::nullopt;
  if (n.kind != YNode::Kind::Scalar) invalid_type(n, "a string");
  return n.text;
}

bool boolean(const YNode& n) {
  if (n.kind == YNode::Kind::Scalar && n.plain) {
    if (n.text == "true" || n.text == "True" || n.text == "TRUE") return true;
    if (n.text == "false" || n.text == "False" || n.text == "FALSE") return false;
  }
  invalid_type(n, "a boolean");
}

std::vector<std::string> text_list(const YNode& n) {
  if (n.kind == YNode::Kind::Null && !n.explicit_null) return {};
  if (n.kind != YNode::Kind::Seq) invalid_type(n, "a sequence");
  std::vector<std::string> out;
  for (const auto& item : n.items) {
    if (item->kind == YNode::Kind::Seq || item->kind == YNode::Kind::Map) invalid_type(*item, "a string");
    out.push_back(item->text);
  }
  return out;
}

// Walks a mapping's entries in order, refusing non-scalar and repeated known
// keys, and hands each known key's value to `field`; unknown keys are skipped.
template <class F>
void read_struct(const YNode& n, std::string_view name, std::initializer_list<std::string_view> known, F&& field) {
  if (n.kind != YNode::Kind::Map) invalid_type(n, name);
  std::set<std::string_view> seen;
  for (const auto& [key, value] : n.entries) {
    if (key->kind == YNode::Kind::Seq || key->kind == YNode::Kind::Map) invalid_type(*key, "field identifier");
    auto it = std::find(known.begin(), known.end(), key->text);
    if (it == known.end()) continue;
    if (!seen.insert(*it).second) throw ReadError{fmt::format("duplicate field `{}`", *it), key->mark};
    field(*it, *value);
  }
}

YamlConfig read_config(const NodePtr& root) {
  YamlConfig c;
  // No document, or an empty plain document, stands for an empty mapping.
  if (!root || (root->kind == YNode::Kind::Null && !root->explicit_null)) return c;
  read_struct(*root, "struct YamlConfig",
              {"endpoint", "http_endpoint", "session_bin_path", "session_bin_args", "verify_client",
               "executor_mode", "session_endpoint_template", "turn"},
              [&](std::string_view key, const YNode& v) {
                if (key == "endpoint") c.endpoint = optional_text(v);
                else if (key == "http_endpoint") c.http_endpoint = optional_text(v);
                else if (key == "session_bin_path") c.session_bin_path = optional_text(v);
                else if (key == "session_bin_args") c.session_bin_args = text_list(v);
                else if (key == "verify_client") c.verify_client = boolean(v);
                else if (key == "executor_mode") c.executor_mode = optional_text(v);
                else if (key == "session_endpoint_template") c.session_endpoint_template = optional_text(v);
                else if (key == "turn") {
                  if (v.kind == YNode::Kind::Null) return;
                  TurnYaml t;
                  read_struct(v, "struct TurnYaml", {"enabled"},
                              [&](std::string_view, const YNode& e) { t.enabled = boolean(e); });
                  c.turn = t;
                }
              });
  return c;
}

std::string with_position(const std::string& message, const YAML::Mark& mark) {
  if (mark.is_null()) return message;
  return fmt::format("{} at line {} column {}", message, mark.line + 1, mark.column + 1);
}

}  // namespace

platform::Result<YamlConfig> parse_yaml_config(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder builder(text);
    if (!parser.HandleNextDocument(builder)) return YamlConfig{};
    TreeBuilder rest(text);
    if (parser.HandleNextDocument(rest))
      return platform::fail("deserializing from YAML containing more than one document is not supported");
    return read_config(builder.root());
  } catch (const ReadError& e) {
    return platform::fail(with_position(e.message, e.mark));
  } catch (const YAML::Exception& e) {
    return platform::fail(e.what());
  }
}

}  // namespace vexaloft_host_v2_lib::service
