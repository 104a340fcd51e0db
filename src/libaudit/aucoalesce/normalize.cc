#include "libaudit/aucoalesce/normalize.h"

#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "kit/yamltree/tree.h"
#include "platform/logging/log.h"

namespace aucoalesce {

namespace {

// A decoding failure; caught at the top of the decoder and returned as an
// error value.
struct DecodeError {
  std::string message;
};

std::string Where(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.line < 0) return "yaml: ";
  return "yaml: line " + std::to_string(m.line + 1) + ": ";
}

const char* Tag(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Null:
      return "!!null";
    default:
      return "!!str";
  }
}

[[noreturn]] void Fail(const YAML::Node& n, const std::string& into) {
  throw DecodeError{Where(n) + "cannot unmarshal " + Tag(n) + " `" + (n.IsScalar() ? n.Scalar() : "") + "` into " +
                    into};
}

// The keys of a mapping with "<<" merge keys resolved as YAML 1.1 defines
// them: the mapping's own keys win over merged ones, and among several
// merged mappings the earlier wins. Aliases are already shared nodes.
void CollectMap(const YAML::Node& m, std::map<std::string, YAML::Node>& out, int depth) {
  if (depth > 64) throw DecodeError{Where(m) + "merge keys nested too deeply"};
  std::vector<YAML::Node> merges;
  for (const auto& kv : m) {
    if (!kv.first.IsScalar()) Fail(kv.first, "string");
    const std::string& key = kv.first.Scalar();
    if (key == "<<" && kv.first.Tag() != "!") {
      if (kv.second.IsMap()) {
        merges.push_back(kv.second);
      } else if (kv.second.IsSequence()) {
        for (const auto& item : kv.second) {
          if (!item.IsMap()) throw DecodeError{Where(item) + "map merge requires map or sequence of maps as the value"};
          merges.push_back(item);
        }
      } else {
        throw DecodeError{Where(kv.second) + "map merge requires map or sequence of maps as the value"};
      }
      continue;
    }
    out.insert_or_assign(key, kv.second);
  }
  for (const auto& src : merges) {
    std::map<std::string, YAML::Node> merged;
    CollectMap(src, merged, depth + 1);
    for (auto& [k, v] : merged) out.emplace(k, v);  // keeps keys already present
  }
}

using Fields = std::map<std::string, YAML::Node>;

Fields AsMap(const YAML::Node& n, const std::string& into) {
  Fields out;
  if (n.IsNull()) return out;
  if (!n.IsMap()) Fail(n, into);
  CollectMap(n, out, 0);
  return out;
}

const YAML::Node* Find(const Fields& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? nullptr : &it->second;
}

std::string AsText(const YAML::Node& n) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) Fail(n, "string");
  return n.Scalar();
}

// One scalar gives a one-element list; otherwise a sequence of scalars,
// whose decoding error is the one reported.
Strings AsStrings(const YAML::Node& n) {
  if (n.IsNull()) return {};
  if (n.IsScalar()) return {n.Scalar()};
  if (!n.IsSequence()) Fail(n, "[]string");
  Strings out;
  for (const auto& item : n) {
    if (!item.IsScalar()) Fail(item, "string");
    out.push_back(item.Scalar());
  }
  return out;
}

int64_t AsInt(const YAML::Node& n) {
  if (n.IsNull()) return 0;
  if (!n.IsScalar()) Fail(n, "int");
  int64_t v = 0;
  if (!YAML::convert<int64_t>::decode(n, v)) Fail(n, "int");
  return v;
}

template <class T>
T Unwrap(runtime::Result<T> r) {
  if (!r.ok()) throw DecodeError{r.error().message()};
  return std::move(r.value());
}

ECSMapping DecodeECS(const YAML::Node& n) {
  ECSMapping m;
  Fields f = AsMap(n, "aucoalesce.ECSMapping");
  if (auto* v = Find(f, "kind")) m.Kind = AsText(*v);
  if (auto* v = Find(f, "category")) m.Category = AsStrings(*v);
  if (auto* v = Find(f, "type")) m.Type = AsStrings(*v);
  if (auto* v = Find(f, "mappings")) {
    if (!v->IsNull()) {
      if (!v->IsSequence()) Fail(*v, "[]aucoalesce.ECSFieldMapping");
      for (const auto& item : *v) {
        Fields mf = AsMap(item, "aucoalesce.ECSFieldMapping");
        ECSFieldMapping fm;
        auto* from = Find(mf, "from");
        auto* to = Find(mf, "to");
        fm.From = Unwrap(ParseReadReference(from ? AsText(*from) : std::string()));
        fm.To = Unwrap(ParseWriteReference(to ? AsText(*to) : std::string()));
        m.Mappings.push_back(std::move(fm));
      }
    }
  }
  return m;
}

Normalization DecodeEntry(const YAML::Node& n) {
  Normalization e;
  Fields f = AsMap(n, "aucoalesce.Normalization");
  if (auto* v = Find(f, "subject")) {
    Fields s = AsMap(*v, "aucoalesce.SubjectMapping");
    if (auto* p = Find(s, "primary")) e.Subject.PrimaryFieldName = AsStrings(*p);
    if (auto* p = Find(s, "secondary")) e.Subject.SecondaryFieldName = AsStrings(*p);
  }
  if (auto* v = Find(f, "action")) e.Action = AsText(*v);
  if (auto* v = Find(f, "object")) {
    Fields o = AsMap(*v, "aucoalesce.ObjectMapping");
    if (auto* p = Find(o, "primary")) e.Object.PrimaryFieldName = AsStrings(*p);
    if (auto* p = Find(o, "secondary")) e.Object.SecondaryFieldName = AsStrings(*p);
    if (auto* p = Find(o, "what")) e.Object.What = AsText(*p);
    if (auto* p = Find(o, "path_index")) e.Object.PathIndex = AsInt(*p);
  }
  if (auto* v = Find(f, "how")) e.How = AsStrings(*v);
  if (auto* v = Find(f, "record_types")) e.RecordTypes = AsStrings(*v);
  if (auto* v = Find(f, "syscalls")) e.Syscalls = AsStrings(*v);
  if (auto* v = Find(f, "source_ip")) e.SourceIP = AsStrings(*v);
  if (auto* v = Find(f, "has_fields")) e.HasFields = AsStrings(*v);
  if (auto* v = Find(f, "ecs")) e.ECS = DecodeECS(*v);
  return e;
}

}  // namespace

runtime::Result<ReadReference> ParseReadReference(std::string_view text) {
  using K = ReadReference::Kind;
  if (text == "subject.primary") return ReadReference{K::kSubjectPrimary, {}};
  if (text == "subject.secondary") return ReadReference{K::kSubjectSecondary, {}};
  if (text == "object.primary") return ReadReference{K::kObjectPrimary, {}};
  if (text == "object.secondary") return ReadReference{K::kObjectSecondary, {}};
  size_t dot = text.find('.');
  if (dot != std::string_view::npos) {
    std::string_view head = text.substr(0, dot);
    std::string key(text.substr(dot + 1));
    if (head == "data") return ReadReference{K::kData, std::move(key)};
    if (head == "uid") return ReadReference{K::kUID, std::move(key)};
  }
  return runtime::Error::New("field '" + std::string(text) + "' is not a valid from-reference for ECS mapping");
}

runtime::Result<WriteReference> ParseWriteReference(std::string_view text) {
  if (text == "user") return WriteReference::kUser;
  if (text == "user.effective") return WriteReference::kUserEffective;
  if (text == "user.target") return WriteReference::kUserTarget;
  if (text == "user.changes") return WriteReference::kUserChanges;
  if (text == "group") return WriteReference::kGroup;
  return runtime::Error::New("field '" + std::string(text) + "' is not a valid to-reference for ECS mapping");
}

runtime::Result<NormalizationConfig> DecodeNormalizationConfig(std::string_view document) {
  auto loaded = yamltree::Load(document);
  if (!loaded.ok()) return loaded.error();
  try {
    const YAML::Node& root = *loaded;
    NormalizationConfig cfg;
    Fields top = AsMap(root, "aucoalesce.NormalizationConfig");
    if (auto* v = Find(top, "default")) {
      if (!v->IsNull()) cfg.Default = DecodeEntry(*v);
    }
    if (auto* v = Find(top, "normalizations")) {
      if (!v->IsNull()) {
        if (!v->IsSequence()) Fail(*v, "[]aucoalesce.Normalization");
        for (const auto& item : *v) cfg.Normalizations.push_back(DecodeEntry(item));
      }
    }
    return cfg;
  } catch (const DecodeError& e) {
    return runtime::Error::New(e.message);
  } catch (const YAML::Exception& e) {
    return runtime::Error::New(e.what());
  }
}

const Normalization* NormalizationTables::Syscall(std::string_view name) const {
  auto it = syscalls_.find(name);
  return it == syscalls_.end() ? nullptr : it->second;
}

const std::vector<const Normalization*>& NormalizationTables::RecordType(std::string_view name) const {
  static const std::vector<const Normalization*> kNone;
  auto it = record_types_.find(name);
  return it == record_types_.end() ? kNone : it->second;
}

runtime::Result<NormalizationTables> LoadNormalizationConfig(std::string_view document) {
  auto cfg = DecodeNormalizationConfig(document);
  if (!cfg.ok()) return cfg.error();
  NormalizationTables t;
  for (auto& entry : cfg->Normalizations) {
    const Normalization* e = &t.entries_.emplace_back(std::move(entry));
    for (const auto& name : e->Syscalls) {
      if (!t.syscalls_.emplace(name, e).second) {
        return runtime::Error::New("duplication mappings for syscall " + name);
      }
    }
    for (const auto& name : e->RecordTypes) {
      auto& list = t.record_types_[name];
      for (const Normalization* prev : list) {
        if (prev->HasFields.empty()) {
          return runtime::Error::New("duplication mappings for record_type " + name + " without has_fields qualifier");
        }
      }
      list.push_back(e);
    }
  }
  return t;
}

extern const char kBuiltInNormalizations[];
extern const size_t kBuiltInNormalizationsSize;

std::string_view BuiltInDocument() { return {kBuiltInNormalizations, kBuiltInNormalizationsSize}; }

const NormalizationTables& BuiltInTables() {
  static const NormalizationTables tables = [] {
    auto t = LoadNormalizationConfig(BuiltInDocument());
    if (!t.ok()) {
      logging::Fatal().Msg("failed to parse built in normalization mappings: " + t.error().message());
      // Fatal ends the process; this is only reached if it was diverted.
      std::fprintf(stderr, "failed to parse built in normalization mappings: %s\n", t.error().message().c_str());
      std::_Exit(1);
    }
    return std::move(t.value());
  }();
  return tables;
}

}  // namespace aucoalesce
