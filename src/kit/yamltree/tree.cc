#include "kit/yamltree/tree.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace yamltree {

namespace {

// What a node stands for once its aliases are followed.
struct Size {
  size_t nodes = 0;
  size_t bytes = 0;
  size_t height = 0;  // nested collections, the node's own included
};

// One collection being walked: its entries (a mapping's key, then its
// value) and what they added up to so far.
struct Frame {
  YAML::Node node;
  YAML::const_iterator it;
  YAML::const_iterator end;
  bool key_done = false;  // a mapping's current key was walked, its value is next
  Size size;
};

// Collections already walked, by their place in the text, so that the
// node an alias names is walked once however often it is used (yaml-cpp
// gives no other handle on a node's identity; a place can hold more than
// one node, so each is confirmed with `is`).
class Walked {
 public:
  const Size* Find(const YAML::Node& n) const {
    auto it = by_place_.find(n.Mark().pos);
    if (it == by_place_.end()) return nullptr;
    for (const auto& [node, size] : it->second) {
      if (node.is(n)) return &size;
    }
    return nullptr;
  }
  void Add(const YAML::Node& n, const Size& size) { by_place_[n.Mark().pos].emplace_back(n, size); }

 private:
  std::unordered_map<int, std::vector<std::pair<YAML::Node, Size>>> by_place_;
};

}  // namespace

runtime::Error Check(const YAML::Node& root, const Limits& limits) {
  auto expands = [&limits] {
    return runtime::Error::New("yaml: the document expands past " + std::to_string(limits.max_nodes) + " nodes or " +
                               std::to_string(limits.max_text_bytes >> 20) + " MiB of text (aliases?)");
  };
  auto too_deep = [&limits] {
    return runtime::Error::New("yaml: the document nests deeper than " + std::to_string(limits.max_depth) + " levels");
  };
  // Adds what `child` stands for to `into`; false past a bound. Each sum
  // stays below twice a bound: no overflow.
  auto add = [&limits](Size& into, const Size& child) {
    into.nodes += child.nodes;
    into.bytes += child.bytes;
    into.height = std::max(into.height, child.height + 1);
    return into.nodes <= limits.max_nodes && into.bytes <= limits.max_text_bytes;
  };
  // The walk keeps its own stack: a document at the depth bound costs no
  // more of the thread's stack than a flat one.
  std::vector<Frame> path;
  path.reserve(limits.max_depth);
  Walked walked;
  Size total;
  // What the node met next stands for, added to its parent (or the
  // total); a collection not walked yet is entered instead.
  runtime::Error err;
  auto visit = [&](const YAML::Node& n) {
    Size& parent = path.empty() ? total : path.back().size;
    if (!n.IsSequence() && !n.IsMap()) {
      Size leaf{1, n.IsScalar() ? n.Scalar().size() : 0, 0};
      if (!add(parent, leaf)) err = expands();
      return !err;
    }
    if (const Size* known = walked.Find(n)) {
      if (path.size() + known->height > limits.max_depth) {
        err = too_deep();
      } else if (!add(parent, *known)) {
        err = expands();
      }
      return !err;
    }
    for (const auto& f : path) {
      if (f.node.is(n)) {
        err = runtime::Error::New("yaml: an alias refers to a node that holds it");
        return false;
      }
    }
    if (path.size() >= limits.max_depth) {
      err = too_deep();
      return false;
    }
    path.push_back(Frame{n, n.begin(), n.end(), false, Size{1, 0, 0}});
    return true;
  };
  if (!visit(root)) return err;
  while (!path.empty()) {
    Frame& f = path.back();
    if (f.it == f.end) {
      // Done: what it stands for goes to its parent and is kept for the
      // next alias of it.
      Frame done = std::move(f);
      path.pop_back();
      done.size.height = std::max<size_t>(done.size.height, 1);
      walked.Add(done.node, done.size);
      Size& parent = path.empty() ? total : path.back().size;
      if (!add(parent, done.size)) return expands();
      continue;
    }
    // A mapping gives its key (which may be a collection too), then its value.
    const bool seq = f.node.IsSequence();
    YAML::Node next = seq ? YAML::Node(*f.it) : (f.key_done ? f.it->second : f.it->first);
    if (seq || f.key_done) ++f.it;
    if (!seq) f.key_done = !f.key_done;
    if (!visit(next)) return err;  // `f` may be gone now: visit can grow `path`
  }
  return {};
}

runtime::Result<YAML::Node> Load(std::string_view text, const Limits& limits) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (auto err = Check(root, limits)) return err;
    return root;
  } catch (const YAML::Exception& e) {
    return runtime::Error::New(std::string("yaml: ") + e.what());
  }
}

}  // namespace yamltree
