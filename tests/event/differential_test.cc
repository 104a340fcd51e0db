// Fills random subsets of an event's leaves and compares the encoder's
// output with a slow reference encoder written directly from the field
// descriptor tables (emptiness by a separate recursive test), both read
// back with nlohmann-json: same keys, same order, same values.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "event/event.h"
#include "event/fields.h"
#include "kit/json/encode.h"

namespace event {
namespace {

using OJ = nlohmann::ordered_json;

// ---- Reference encoder ----

bool RefEmpty(const RecordDesc& d, const void* rec);

bool RefFieldEmpty(const FieldDesc& f, const void* rec) {
  switch (f.kind) {
    case Kind::kString:
      return f.Get<std::string>(rec).empty();
    case Kind::kInt64:
      return f.Get<int64_t>(rec) == 0;
    case Kind::kUint64:
      return f.Get<uint64_t>(rec) == 0;
    case Kind::kUint32:
      return f.Get<uint32_t>(rec) == 0;
    case Kind::kUint16:
      return f.Get<uint16_t>(rec) == 0;
    case Kind::kFloat32:
      return f.Get<float>(rec) == 0;
    case Kind::kStringList:
      return f.Get<std::vector<std::string>>(rec).empty();
    case Kind::kSharedStringList: {
      const auto& p = f.Get<std::shared_ptr<const std::vector<std::string>>>(rec);
      return !p || p->empty();
    }
    case Kind::kOutcome:
      return f.Get<Outcome>(rec) == Outcome::kNone;
    case Kind::kNetworkDirection:
      return f.Get<NetworkDirection>(rec) == NetworkDirection::kNone;
    case Kind::kAnyMap:
      return f.Get<json::Object>(rec).empty();
    case Kind::kStringMap:
      return f.Get<std::map<std::string, std::string>>(rec).empty();
    case Kind::kRecord:
    case Kind::kEmbedded: {
      void* t = f.follow(const_cast<void*>(rec));
      return t == nullptr || RefEmpty(*f.nested(), t);
    }
    case Kind::kRecordList: {
      auto* t = f.follow(const_cast<void*>(rec));
      return t == nullptr || static_cast<std::vector<DNSAnswerFields>*>(t)->empty();
    }
  }
  return false;
}

bool RefEmpty(const RecordDesc& d, const void* rec) {
  for (const auto& f : d.fields) {
    if (!RefFieldEmpty(f, rec)) return false;
  }
  return true;
}

// Objects of a dynamic value come out with their keys in byte order.
OJ RefValue(const json::Value& v) {
  if (v.is_array()) {
    OJ out = OJ::array();
    for (const auto& e : v) out.push_back(RefValue(e));
    return out;
  }
  if (v.is_object()) {
    std::map<std::string, const json::Value*> sorted;
    for (const auto& [k, e] : v.items()) sorted.emplace(k, &e);
    OJ out = OJ::object();
    for (const auto& [k, e] : sorted) out[k] = RefValue(*e);
    return out;
  }
  return v;
}

OJ RefObject(const RecordDesc& d, const void* rec);

void RefFields(const RecordDesc& d, const void* rec, OJ& out) {
  for (const auto& f : d.fields) {
    if (f.kind == Kind::kEmbedded) {
      if (void* t = f.follow(const_cast<void*>(rec))) RefFields(*f.nested(), t, out);
      continue;
    }
    if (f.omitempty && RefFieldEmpty(f, rec)) continue;
    OJ v;
    switch (f.kind) {
      case Kind::kString:
        v = f.Get<std::string>(rec);
        break;
      case Kind::kInt64:
        v = f.Get<int64_t>(rec);
        break;
      case Kind::kUint64:
        v = f.Get<uint64_t>(rec);
        break;
      case Kind::kUint32:
        v = f.Get<uint32_t>(rec);
        break;
      case Kind::kUint16:
        v = f.Get<uint16_t>(rec);
        break;
      case Kind::kFloat32:
        v = static_cast<double>(f.Get<float>(rec));
        break;
      case Kind::kStringList:
        v = f.Get<std::vector<std::string>>(rec);
        break;
      case Kind::kSharedStringList:
        v = *f.Get<std::shared_ptr<const std::vector<std::string>>>(rec);
        break;
      case Kind::kOutcome:
        v = std::string(ToString(f.Get<Outcome>(rec)));
        break;
      case Kind::kNetworkDirection:
        v = std::string(ToString(f.Get<NetworkDirection>(rec)));
        break;
      case Kind::kAnyMap: {
        v = OJ::object();
        for (const auto& [k, e] : f.Get<json::Object>(rec)) v[k] = RefValue(e);
        break;
      }
      case Kind::kStringMap: {
        v = OJ::object();
        for (const auto& [k, e] : f.Get<std::map<std::string, std::string>>(rec)) v[k] = e;
        break;
      }
      case Kind::kRecord:
        v = RefObject(*f.nested(), f.follow(const_cast<void*>(rec)));
        break;
      case Kind::kRecordList: {
        v = OJ::array();
        for (const auto& a : *static_cast<std::vector<DNSAnswerFields>*>(f.follow(const_cast<void*>(rec)))) {
          v.push_back(RefObject(*f.nested(), &a));
        }
        break;
      }
      case Kind::kEmbedded:
        break;
    }
    out[std::string(f.key)] = std::move(v);
  }
}

OJ RefObject(const RecordDesc& d, const void* rec) {
  OJ out = OJ::object();
  RefFields(d, rec, out);
  return out;
}

// ---- Random filling ----

class Filler {
 public:
  Filler(uint32_t seed, double p, bool allow_empty = true) : rng_(seed), p_(p), allow_empty_(allow_empty) {}

  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  size_t Pick(size_t n) { return rng_() % n; }

  std::string Text() {
    static const char* pieces[] = {"a", "Z", "0",      " ", "\"", "\\", "\n", "\t",   "\x01", "\x1f", "é",
                                   "€", "😀", "\u2028", "<", ">",  "&",  "/",  "\x7f", "{",    "]"};
    if (allow_empty_ && Chance(0.1)) return "";
    std::string s;
    size_t n = allow_empty_ ? Pick(12) : 1 + Pick(11);
    for (size_t i = 0; i < n; ++i) s += pieces[Pick(std::size(pieces))];
    return s;
  }
  // Floats with exact short forms at both widths, so the reference and
  // the parsed text agree exactly.
  float Float() {
    static const float values[] = {0.0f, -0.0f, 0.25f, 1.5f, -12.75f, 1024.0f, 0.125f, 100.0f};
    return values[Pick(std::size(values))];
  }
  json::Value Any(int depth) {
    switch (Pick(depth > 1 ? 7 : 9)) {
      case 0:
        return nullptr;
      case 1:
        return Chance(0.5);
      case 2:
        return static_cast<int64_t>(rng_()) - (1LL << 31);
      case 3:
        return uint64_t{18446744073709551615ULL} - Pick(3);
      case 4:
        return static_cast<double>(Float());
      case 5:
        return Float();
      case 6:
        return Text();
      case 7: {
        json::Array a;
        for (size_t i = Pick(3); i > 0; --i) a.push_back(Any(depth + 1));
        return a;
      }
      default: {
        json::Object o;
        for (size_t i = Pick(3); i > 0; --i) o[Text()] = Any(depth + 1);
        return o;
      }
    }
  }

  void Fill(const RecordDesc& d, void* rec) {
    for (const auto& f : d.fields) {
      if (f.kind == Kind::kRecord || f.kind == Kind::kEmbedded) {
        if (void* t = f.follow(rec)) Fill(*f.nested(), t);
        continue;
      }
      if (f.kind == Kind::kRecordList) {
        if (auto* t = static_cast<std::vector<DNSAnswerFields>*>(f.follow(rec))) {
          for (auto& a : *t) Fill(*f.nested(), &a);
        }
        continue;
      }
      if (!Chance(p_)) continue;
      switch (f.kind) {
        case Kind::kString:
          f.Get<std::string>(rec) = Text();
          break;
        case Kind::kInt64:
          f.Get<int64_t>(rec) = Chance(0.1) ? 0 : static_cast<int64_t>(rng_()) - (1LL << 31);
          break;
        case Kind::kUint64:
          f.Get<uint64_t>(rec) = Chance(0.1) ? 0 : (uint64_t{rng_()} << 32 | rng_());
          break;
        case Kind::kUint32:
          f.Get<uint32_t>(rec) = Chance(0.1) ? 0 : rng_();
          break;
        case Kind::kUint16:
          f.Get<uint16_t>(rec) = static_cast<uint16_t>(rng_());
          break;
        case Kind::kFloat32:
          f.Get<float>(rec) = Float();
          break;
        case Kind::kStringList: {
          auto& v = f.Get<std::vector<std::string>>(rec);
          for (size_t i = Pick(4); i > 0; --i) v.push_back(Text());
          break;
        }
        case Kind::kSharedStringList: {
          std::vector<std::string> v;
          for (size_t i = Pick(3); i > 0; --i) v.push_back(Text());
          f.Get<std::shared_ptr<const std::vector<std::string>>>(rec) =
              std::make_shared<const std::vector<std::string>>(std::move(v));
          break;
        }
        case Kind::kOutcome:
          f.Get<Outcome>(rec) = static_cast<Outcome>(Pick(4));
          break;
        case Kind::kNetworkDirection:
          f.Get<NetworkDirection>(rec) = static_cast<NetworkDirection>(Pick(8));
          break;
        case Kind::kAnyMap: {
          auto& m = f.Get<json::Object>(rec);
          for (size_t i = Pick(4); i > 0; --i) m[Text()] = Any(0);
          break;
        }
        case Kind::kStringMap: {
          auto& m = f.Get<std::map<std::string, std::string>>(rec);
          for (size_t i = Pick(3); i > 0; --i) m[Text()] = Text();
          break;
        }
        default:
          break;
      }
    }
  }

  // Records that the pool does not pre-allocate, or that a producer dropped.
  void Reshape(ECSEvent& ev) {
    if (Chance(0.3)) {
      ev.Process->Parent->Parent = std::make_unique<ProcessFields>();
      if (Chance(0.5)) ev.Process->Parent->Parent->Hash = std::make_unique<HashFields>();
    }
    if (Chance(0.3)) ev.Process->Parent->Thread = std::make_unique<ThreadFields>();
    if (Chance(0.3)) ev.QueltaIO->Repeat = std::make_unique<RepeatFields>();
    if (Chance(0.3)) ev.User->Effective->Target = std::make_unique<UserFields>();
    if (Chance(0.3)) ev.DNS->Answers = std::make_unique<std::vector<DNSAnswerFields>>(Pick(3));
    if (Chance(0.2)) ev.QueltaIO->SourceProcess->ProcessFields.reset();
    if (Chance(0.2)) ev.QueltaIO->TargetProcess->QueltaIOProcessFields.reset();
    if (Chance(0.1)) ev.Network.reset();
    if (Chance(0.1)) ev.Host->Os.reset();
  }

 private:
  std::mt19937 rng_;
  double p_;
  bool allow_empty_;
};

TEST(Differential, RandomSubsetsOfLeavesMatchTheReference) {
  const double densities[] = {0.0, 0.02, 0.1, 0.3, 0.7, 1.0};
  for (int round = 0; round < 600; ++round) {
    double p = densities[round % std::size(densities)];
    Filler filler(static_cast<uint32_t>(round) * 2654435761u, p);
    auto ev = internal::AllocateTree();
    filler.Reshape(*ev);
    filler.Fill(Describe<ECSEvent>(), ev.get());

    auto text = json::Marshal(*ev);
    ASSERT_TRUE(text.ok()) << text.error().message();
    OJ got = OJ::parse(*text);
    OJ want = RefObject(Describe<ECSEvent>(), ev.get());
    ASSERT_EQ(got, want) << "round " << round << "\n got: " << got.dump() << "\nwant: " << want.dump();
  }
}

// Every leaf filled: the whole key order of the tree is checked at once.
TEST(Differential, FullEventKeyOrder) {
  Filler filler(99, 1.0, /*allow_empty=*/false);
  auto ev = internal::AllocateTree();
  ev->DNS->Answers = std::make_unique<std::vector<DNSAnswerFields>>(1);
  ev->QueltaIO->Repeat = std::make_unique<RepeatFields>();
  filler.Fill(Describe<ECSEvent>(), ev.get());
  auto text = json::Marshal(*ev);
  ASSERT_TRUE(text.ok());
  OJ got = OJ::parse(*text);
  std::vector<std::string> keys;
  for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {
      "error", "user", "file",    "action",  "destination", "dll",      "dns",    "event",     "url",        "agent",
      "log",   "host", "network", "process", "registry",    "queltaio", "source", "container", "@timestamp", "tags"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(got, RefObject(Describe<ECSEvent>(), ev.get()));
}

TEST(Descriptors, DescribeTheWholeTree) {
  const RecordDesc& ev = Describe<ECSEvent>();
  EXPECT_EQ(ev.name, "ECSEvent");
  ASSERT_EQ(ev.fields.size(), 20u);
  EXPECT_EQ(ev.fields[18].key, "@timestamp");
  // Walk to process.parent.pid by member names.
  const FieldDesc* process = nullptr;
  for (const auto& f : ev.fields)
    if (f.name == "Process") process = &f;
  ASSERT_NE(process, nullptr);
  ASSERT_EQ(process->kind, Kind::kRecord);
  const RecordDesc& pd = *process->nested();
  EXPECT_EQ(pd.name, "ProcessFields");
  const FieldDesc* cmd = nullptr;
  for (const auto& f : pd.fields)
    if (f.name == "CommandLine") cmd = &f;
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->key, "command_line");
  auto tree = internal::AllocateTree();
  tree->Process->CommandLine = "ls";
  void* p = process->follow(tree.get());
  ASSERT_EQ(p, tree->Process.get());
  EXPECT_EQ(cmd->Get<std::string>(p), "ls");

  const RecordDesc& qa = Describe<QueltaIOAgentFields>();
  EXPECT_FALSE(qa.fields[0].omitempty);  // cpu_usage
  EXPECT_TRUE(qa.fields[1].omitempty);
  const RecordDesc& x = Describe<QueltaIOExtendedProcessFields>();
  ASSERT_EQ(x.fields.size(), 2u);
  EXPECT_EQ(x.fields[0].kind, Kind::kEmbedded);
  EXPECT_EQ(x.fields[0].nested(), &Describe<ProcessFields>());
}

}  // namespace
}  // namespace event
