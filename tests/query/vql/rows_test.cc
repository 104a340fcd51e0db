#include "query/vql/rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vql {
namespace {

// For failure messages: invalid UTF-8 replaced, not thrown on.
std::string Show(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace).substr(0, 200); }

Value RoundTrip(const Value& v) {
  std::string enc;
  // The depth the encoding reports is the one the budget's walk gives.
  EXPECT_EQ(EncodeValue(v, enc), Measure(v).depth) << Show(v);
  size_t used = 0;
  Value out = DecodeValue(enc, &used);
  EXPECT_EQ(used, enc.size());
  return out;
}

TEST(RowEncodingTest, EveryKindComesBackExactly) {
  Value ts = MakeTimestamp({1630414425, 123456789});
  std::vector<Value> cases = {
      Value(),
      Value(true),
      Value(false),
      Value(int64_t{0}),
      Value(int64_t{-1}),
      Value(std::numeric_limits<int64_t>::min()),
      Value(std::numeric_limits<int64_t>::max()),
      Value(uint64_t{5}),  // unsigned stays unsigned
      Value(std::numeric_limits<uint64_t>::max()),
      Value(1.5),
      Value(-0.0),
      Value(1e300),
      Value(""),
      Value(std::string("a\0b\xff", 4)),
      Value(std::string(100000, 'x')),
      Value::array(),
      Value::object(),
      Value::array({1, "a", Value::array({Value::object()}), nullptr}),
      ts,
      Value::binary({1, 2, 3}),  // no subtype
      Value::object({{"z", 1}, {"a", Value::object({{"y", ts}, {"b", Value::array({1u, -2})}})}, {"", "empty key"}}),
  };
  for (const auto& v : cases) {
    Value back = RoundTrip(v);
    EXPECT_EQ(back, v) << Show(v);
    EXPECT_EQ(back.type(), v.type()) << Show(v);
    if (v.is_binary()) {
      EXPECT_EQ(back.get_binary().has_subtype(), v.get_binary().has_subtype());
      if (v.get_binary().has_subtype()) {
        EXPECT_EQ(back.get_binary().subtype(), v.get_binary().subtype());
      }
    }
    // Dict members keep their order.
    if (v.is_object()) {
      EXPECT_EQ(Show(back), Show(v));
    }
  }
  EXPECT_TRUE(std::signbit(RoundTrip(Value(-0.0)).get<double>()));
  EXPECT_TRUE(std::isnan(RoundTrip(Value(std::nan(""))).get<double>()));
  EXPECT_TRUE(IsTimestamp(RoundTrip(ts)));
  EXPECT_EQ(GetTimestamp(RoundTrip(ts)).nsec, 123456789);
  // Signed and unsigned integers of one value stay apart.
  EXPECT_TRUE(RoundTrip(Value(int64_t{5})).is_number_integer());
  EXPECT_FALSE(RoundTrip(Value(int64_t{5})).is_number_unsigned());
  EXPECT_TRUE(RoundTrip(Value(uint64_t{5})).is_number_unsigned());
}

TEST(RowEncodingTest, SizesAndSortOrderWhereTheyLie) {
  // Every kind a sort key may have, mixed: the encoded comparison must
  // order them exactly as the values are ordered.
  std::vector<Value> keys = {
      Value(),
      Value(true),
      Value(false),
      Value(int64_t{-5}),
      Value(int64_t{3}),
      Value(uint64_t{3}),
      Value(uint64_t{18446744073709551615u}),
      Value(2.5),
      Value(std::nan("")),
      Value(""),
      Value("a"),
      Value("ab"),
      Value("\xff"),
      Value("b"),
      Value::array(),
      Value::array({1}),
      Value::array({"x", 2}),
      Value::object(),
      Value::object({{"k", 1}, {"j", Value::array({1, 2})}}),
      MakeTimestamp({5, 0}),
      MakeTimestamp({2, 500}),
      Value(),
      Value(true),
      Value::binary({1, 2}),
      // Lists are told apart by their first elements, followed down.
      Value::array({Value::array()}),
      Value::array({Value::array({2}), "z"}),
      Value::array({Value::array({Value::array({"a"})})}),
      Value::array({Value::object({{"a", 1}})}),
      Value::array({MakeTimestamp({5, 0})}),
      Value::array({Value()}),
  };
  for (const auto& a : keys) {
    std::string ea;
    EncodeValue(a, ea);
    // A size that stops where the value does, whatever follows.
    EXPECT_EQ(EncodedSize(ea + "\x07trailing"), ea.size()) << Show(a);
    for (const auto& b : keys) {
      std::string eb;
      EncodeValue(b, eb);
      EXPECT_EQ(CompareEncoded(ea + "\x02", eb), SortCompare(a, b)) << Show(a) << " vs " << Show(b);
    }
  }
  // Several keys one after the other.
  std::string two;
  EncodeValue(Value::object({{"a", Value::array({1, Value::object({{"b", "c"}})})}}), two);
  size_t first = two.size();
  EncodeValue(Value("next"), two);
  EXPECT_EQ(EncodedSize(two), first);
  EXPECT_EQ(DecodeValue(std::string_view(two).substr(first)), Value("next"));
}

TEST(RowEncodingTest, DeepNestingDoesNotRecurse) {
  // Far deeper than a thread's stack would allow by recursion.
  Value v = Value::array();
  Value* at = &v;
  for (int i = 0; i < 200000; ++i) {
    at->push_back(i % 2 ? Value::array() : Value::object());
    at = &at->back();
    if (at->is_object()) {
      (*at)["k"] = Value::array();
      at = &(*at)["k"];
    }
  }
  Value back = RoundTrip(v);
  // Walk both down together.
  const Value* a = &v;
  const Value* b = &back;
  size_t depth = 0;
  while (!a->empty()) {
    ASSERT_EQ(a->type(), b->type()) << depth;
    ASSERT_EQ(a->size(), b->size()) << depth;
    a = a->is_array() ? &(*a)[0] : &(*a)["k"];
    b = b->is_array() ? &(*b)[0] : &(*b)["k"];
    ++depth;
  }
  EXPECT_TRUE(b->empty());
  EXPECT_GT(depth, 200000u);
  // The values free by their own means; let them go one level at a time so
  // that the test itself does not overflow its stack.
  auto unwind = [](Value& root) {
    while (!root.empty()) {
      Value child = root.is_array() ? std::move(root[0]) : std::move(root["k"]);
      root = std::move(child);
    }
  };
  unwind(v);
  unwind(back);
}

// A member found where it lies is the member a look-up in the decoded dict
// finds: the exact name first, else the first equal ignoring ASCII case;
// whatever kind of value comes before it is skipped whole.
TEST(RowEncodingTest, AMemberFoundWhereItLiesIsTheDecodedDictsMember) {
  Value ts = MakeTimestamp({1630414425, 123456789});
  const Value before[] = {
      Value(),
      Value(true),
      Value(int64_t{-300}),
      Value(std::numeric_limits<uint64_t>::max()),
      Value(2.5),
      Value(std::string(300, 'x')),
      ts,
      Value::binary({1, 2, 3}),
      Value::array({1, Value::array({2, Value::object({{"Pid", 9}})}), "a"}),
      Value::object({{"Pid", 8}, {"q", Value::array()}}),
  };
  // The member in the decoded dict, as a look-up finds it.
  auto looked_up = [](const Value& dict, const std::string& name) -> Value {
    for (auto it = dict.begin(); it != dict.end(); ++it)
      if (it.key() == name) return *it;
    for (auto it = dict.begin(); it != dict.end(); ++it) {
      const std::string& k = it.key();
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(),
                                                [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return *it;
    }
    return Value("absent");
  };
  for (const Value& first : before) {
    const Value dicts[] = {
        Value::object({{"a", first}, {"Pid", 1}, {"b", first}}),
        Value::object({{"a", first}, {"PID", 2}, {"pid", 3}}),
        Value::object({{"pid", first}, {"b", first}, {"Pid", first}}),
        Value::object({{"a", first}}),
        Value::object(),
    };
    for (const Value& dict : dicts) {
      std::string enc;
      EncodeValue(dict, enc);
      for (const std::string name : {"Pid", "pid", "PID", "a", "b", "A", "missing", ""}) {
        std::string_view at = FindEncodedMember(enc, name);
        Value found = at.empty() ? Value("absent") : DecodeValue(at);
        EXPECT_EQ(Show(found), Show(looked_up(dict, name))) << name << " in " << Show(dict);
        if (!at.empty()) {
          EXPECT_EQ(EncodedSize(at), at.size()) << name << " in " << Show(dict);
        }
      }
    }
  }
  // Not a dict: nothing found.
  for (const Value& v : before) {
    if (v.is_object()) continue;
    std::string enc;
    EncodeValue(v, enc);
    EXPECT_TRUE(FindEncodedMember(enc, "Pid").empty()) << Show(v);
  }
}

TEST(RowStoreTest, KeepsManyRowsCompactlyAndReadsThemBack) {
  RowStore store;
  std::string scratch;
  size_t counted = 0;
  constexpr int kRows = 100000;
  for (int i = 0; i < kRows; ++i) {
    Value row = Value::object({{"_value", i}, {"Name", "row" + std::to_string(i)}});
    counted += store.Append(row, scratch);
  }
  ASSERT_EQ(store.size(), size_t{kRows});
  EXPECT_EQ(counted, store.bytes());
  // A dozen or two bytes a row encoded, eight of index, and the chunks'
  // slack: far below the hundreds a dict of two members takes as a value.
  EXPECT_LT(store.bytes(), size_t{kRows} * 48);
  for (int i : {0, 1, 4095, 50000, kRows - 1}) {
    Value row = store.Get(static_cast<size_t>(i));
    EXPECT_EQ(row.dump(), Value::object({{"_value", i}, {"Name", "row" + std::to_string(i)}}).dump());
  }
  // A row larger than any chunk gets one of its own.
  Value big = Value::object({{"Text", std::string(3 << 20, 'b')}});
  EXPECT_GE(store.Append(big, scratch), size_t{3} << 20);
  EXPECT_EQ(store.Get(store.size() - 1), big);
  EXPECT_EQ(store.Get(0)["_value"], 0);
  // The scratch that encoded it is let go once done with, not kept.
  EXPECT_GE(scratch.capacity(), size_t{3} << 20);
  DoneWithScratch(scratch);
  EXPECT_LE(scratch.capacity(), kKeptScratch);
}

TEST(RowStoreTest, AReaderDoneWithTheRowsLetsGoOfTheirChunks) {
  RowStore store;
  std::string scratch;
  constexpr int kRows = 50000;
  for (int i = 0; i < kRows; ++i) store.Append(Value::object({{"_value", i}}), scratch);
  const size_t full = store.bytes();
  size_t freed = 0;
  for (size_t i = 0; i < store.size(); ++i) {
    // What is let go is never a chunk the next row is in.
    EXPECT_EQ(store.Get(i)["_value"], static_cast<int64_t>(i));
    freed += store.ReleaseBefore(i + 1);
    EXPECT_EQ(store.bytes(), full - freed);
  }
  // Every chunk is gone once every row was read; the index stays.
  EXPECT_LT(store.bytes(), full / 2);
  EXPECT_EQ(store.ReleaseBefore(store.size()), size_t{0});
}

TEST(RowEncodingTest, DeepListsCompareWithoutRecursion) {
  // Each a list whose first element is a list, far deeper than a thread's
  // stack would allow by recursion; they differ only at the bottom.
  auto deep = [](int bottom) {
    Value v = Value::array();
    Value* at = &v;
    for (int i = 0; i < 200000; ++i) {
      at->push_back(Value::array());
      at = &at->back();
    }
    at->push_back(bottom);
    std::string out;
    EncodeValue(v, out);
    // Unwound by hand: the value's own destructor would recurse.
    while (v.is_array() && !v.empty()) {
      Value inner = std::move(v[0]);
      v = std::move(inner);
    }
    return out;
  };
  std::string one = deep(1), two = deep(2);
  EXPECT_EQ(CompareEncoded(one, two), -1);
  EXPECT_EQ(CompareEncoded(two, one), 1);
  EXPECT_EQ(CompareEncoded(one, one), 0);
}

TEST(RowEncodingTest, LengthAndLimit) {
  const Value values[] = {
      Value(),
      Value(-1),
      Value(uint64_t{18446744073709551615u}),
      Value(2.5),
      Value(std::string(200, 'a')),
      Value::array({1, "x", Value::object({{"k", Value::array()}})}),
      Value::object({{std::string(300, 'k'), std::string(70000, 'v')}}),
      Value::binary({1, 2, 3}, 7),
  };
  for (const auto& v : values) {
    std::string full;
    size_t depth = EncodeValue(v, full);
    EXPECT_EQ(EncodedLength(v), full.size()) << Show(v);
    // Within the limit: the same bytes after what was there; past it:
    // nothing written, and 0.
    std::string out = "head";
    EXPECT_EQ(EncodeValue(v, out, 4 + full.size()), depth) << Show(v);
    EXPECT_EQ(out, "head" + full) << Show(v);
    out = "head";
    EXPECT_EQ(EncodeValue(v, out, 3 + full.size()), size_t{0}) << Show(v);
    EXPECT_EQ(out, "head") << Show(v);
  }
}

TEST(RowStoreTest, ALargeRowIsWrittenInPlaceOnceAllowed) {
  RowStore store;
  std::string scratch;
  size_t grew = 0;
  auto yes = [](size_t) { return true; };
  ASSERT_TRUE(store.Append(Value::object({{"small", 1}}), scratch, yes, &grew));
  const Value big = Value::object({{"Text", std::string(5 << 20, 'b')}, {"N", Value::array({1, 2})}});
  size_t asked = 0;
  auto no = [&](size_t n) {
    asked = n;
    return false;
  };
  // Refused: asked for its length, nothing appended, no scratch of its size.
  EXPECT_FALSE(store.Append(big, scratch, no, &grew));
  EXPECT_EQ(asked, EncodedLength(big));
  EXPECT_EQ(store.size(), size_t{1});
  EXPECT_LE(scratch.capacity(), kKeptScratch);
  // Allowed: in a chunk of its own length, read back whole.
  size_t depth = 0;
  ASSERT_TRUE(store.Append(big, scratch, yes, &grew, &depth));
  std::string whole;
  EXPECT_EQ(depth, EncodeValue(big, whole));
  EXPECT_GE(grew, EncodedLength(big));
  EXPECT_LT(grew, EncodedLength(big) + 4096);
  EXPECT_LE(scratch.capacity(), kKeptScratch);
  ASSERT_EQ(store.size(), size_t{2});
  EXPECT_EQ(store.Get(1), big);
  EXPECT_EQ(store.Get(0), Value::object({{"small", 1}}));
  // And rows after it go on in chunks of their own.
  ASSERT_TRUE(store.Append(Value(3), scratch, yes, &grew));
  EXPECT_EQ(store.Get(2), Value(3));
}

}  // namespace
}  // namespace vql
