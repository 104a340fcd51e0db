#include "kit/yamltree/tree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// `levels` nested flow sequences around one scalar.
std::string Nested(size_t levels) { return std::string(levels, '[') + "x" + std::string(levels, ']'); }

// Anchors of `levels` nested sequences each, every one holding the one
// before: few levels in the text, `count` times as many once followed.
std::string NestedThroughAliases(size_t count, size_t levels) {
  std::string doc = "a0: &a0 " + Nested(levels) + "\n";
  for (size_t i = 1; i < count; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " " + std::string(levels, '[') + "*a" +
           std::to_string(i - 1) + std::string(levels, ']') + "\n";
  }
  return doc;
}

// Each anchor is a list of `fan` uses of the one before: fan^count nodes.
std::string Laughs(size_t count, size_t fan) {
  std::string doc = "l0: &l0 [lol]\n";
  for (size_t i = 1; i < count; ++i) {
    doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (size_t k = 0; k < fan; ++k) doc += (k ? ", *l" : "*l") + std::to_string(i - 1);
    doc += "]\n";
  }
  return doc;
}

// A 1 MiB text and a list of `uses` aliases of it.
std::string TextThroughAliases(int uses) {
  std::string doc = "t: &t " + std::string(1 << 20, 'x') + "\nu: [*t";
  for (int i = 1; i < uses; ++i) doc += ", *t";
  return doc + "]\n";
}

TEST(YamlTree, RefusesWhatAWalkCouldNotFinish) {
  const std::string kHolds = "yaml: an alias refers to a node that holds it";
  const std::string kDeep = "yaml: the document nests deeper than 64 levels";
  const std::string kExpands = "yaml: the document expands past 1000000 nodes or 16 MiB of text (aliases?)";
  struct Case {
    std::string name, doc, error;
  } cases[] = {
      {"a sequence holding itself", "&k [*k]", kHolds},
      {"a key's value holding itself", "IntakeKey: &k [*k]\n", kHolds},
      {"a mapping holding itself", "&m {a: *m}", kHolds},
      {"a cycle through two levels", "a: &a {b: [1, {c: *a}]}\n", kHolds},
      {"a cycle through two anchors", "&s [&t [*s, *t]]", kHolds},
      {"a key holding itself", "? &k [*k]\n: v\n", kHolds},
      {"a cycle after a good part", "ok: [1, 2]\nbad: &b {x: [*b]}\n", kHolds},
      {"nesting in the text", Nested(65), kDeep},
      {"nesting through aliases", NestedThroughAliases(5, 16), kDeep},
      {"alias fan-out", Laughs(10, 10), kExpands},
      {"text repeated through aliases", TextThroughAliases(21), kExpands},
      {"syntax", "a: [unclosed", "yaml: yaml-cpp: error at line 1, column 1: end of sequence flow not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = yamltree::Load(c.doc);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(YamlTree, TakesFiniteTreesWithinTheLimits) {
  struct Case {
    std::string name, doc;
  } cases[] = {
      {"empty", ""},
      {"a scalar", "x"},
      {"a configuration", "IntakeKey: k\nRoles: [event-collector]\naudit:\n  num_consumers: 4\n"},
      {"nesting at the bound", Nested(64)},
      {"nesting through aliases below the bound", NestedThroughAliases(4, 15)},
      {"an alias used many times", "a: &a {x: 1}\nb: [*a, *a, *a]\nc: {k: *a, l: *a}\n"},
      {"an alias of an alias", "a: &a [1]\nb: &b [*a, *a]\nc: [*b, *b]\n"},
      {"fan-out below the bound", Laughs(5, 10)},
      {"a key that is a collection", "? [a, b]\n: v\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = yamltree::Load(c.doc);
    EXPECT_TRUE(r.ok()) << r.error().message();
  }
}

// Each use of an alias counts its nodes and its text again, keys included.
TEST(YamlTree, EveryUseOfAnAliasCounts) {
  // map, "a", [x, y] (3), "b", [*a, *a] (1 + 2 * 3): 13 nodes; texts
  // "a", "x", "y", "b" and twice "x", "y": 8 bytes.
  const std::string doc = "a: &a [x, y]\nb: [*a, *a]\n";
  struct Case {
    size_t nodes, bytes;
    bool ok;
  } cases[] = {{13, 8, true}, {12, 8, false}, {13, 7, false}, {100, 100, true}};
  for (const auto& c : cases) {
    yamltree::Limits limits;
    limits.max_nodes = c.nodes;
    limits.max_text_bytes = c.bytes;
    auto r = yamltree::Load(doc, limits);
    EXPECT_EQ(r.ok(), c.ok) << c.nodes << " nodes, " << c.bytes << " bytes";
  }
  // The mapping, b's list, and a's list inside it: three levels.
  yamltree::Limits shallow;
  shallow.max_depth = 3;
  EXPECT_TRUE(yamltree::Load(doc, shallow).ok());
  shallow.max_depth = 2;
  auto r = yamltree::Load(doc, shallow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "yaml: the document nests deeper than 2 levels");
}

// Check takes a tree made in code as well as one parsed.
TEST(YamlTree, ChecksABuiltNode) {
  YAML::Node list;
  list.push_back(1);
  list.push_back(list);  // holds itself
  EXPECT_EQ(yamltree::Check(list).message(), "yaml: an alias refers to a node that holds it");
  YAML::Node fine;
  fine["a"] = 1;
  EXPECT_FALSE(yamltree::Check(fine));
}

}  // namespace
