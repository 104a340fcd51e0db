#include "service/template.h"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <utility>

namespace service::tmpl {

// ---- Values ----

Value::Value(const std::vector<std::string>& list) : kind_(Kind::kList) {
  items_.reserve(list.size());
  for (const auto& s : list) items_.emplace_back(s);
}

Value::Value(const std::map<std::string, std::string>& map) : kind_(Kind::kMap) {
  for (const auto& [k, v] : map) entries_.emplace(k, Value(v));
}

Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kList;
  v.items_ = std::move(items);
  return v;
}

Value Value::Map(std::map<std::string, Value> entries) {
  Value v;
  v.kind_ = Kind::kMap;
  v.entries_ = std::move(entries);
  return v;
}

Value Value::Record(std::map<std::string, Value> fields) {
  Value v;
  v.kind_ = Kind::kRecord;
  v.entries_ = std::move(fields);
  return v;
}

bool Value::Truth() const {
  switch (kind_) {
    case Kind::kNil:
      return false;
    case Kind::kString:
      return !s_.empty();
    case Kind::kBool:
      return b_;
    case Kind::kInt:
      return i_ != 0;
    case Kind::kList:
      return !items_.empty();
    case Kind::kMap:
      return !entries_.empty();
    case Kind::kRecord:
      return true;
  }
  return false;
}

std::string Value::Print() const {
  switch (kind_) {
    case Kind::kNil:
      return "<no value>";
    case Kind::kString:
      return s_;
    case Kind::kBool:
      return b_ ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i) out += ' ';
        out += items_[i].Print();
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : entries_) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + v.Print();
      }
      return out + "]";
    }
    case Kind::kRecord: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : entries_) {
        if (!first) out += ' ';
        first = false;
        out += v.Print();
      }
      return out + "}";
    }
  }
  return "";
}

// ---- Syntax tree ----

// One operand of a command.
struct Operand {
  enum class Kind { kDot, kField, kVariable, kIdent, kString, kNumber, kBool, kPipe };
  Kind kind = Kind::kDot;
  std::string name;                 // variable or function name
  std::vector<std::string> fields;  // .A.B chain after the operand
  std::string text;                 // string literal
  int64_t number = 0;
  bool boolean = false;
  std::shared_ptr<struct Pipeline> pipe;  // parenthesised pipeline
};

struct Command {
  std::vector<Operand> args;
};

struct Pipeline {
  std::vector<std::string> decl;  // declared variables ($i, $e)
  std::vector<Command> cmds;
};

struct Node {
  enum class Kind { kList, kText, kAction, kIf, kRange };
  Kind kind = Kind::kList;
  std::string text;                                // kText
  std::vector<std::shared_ptr<const Node>> nodes;  // kList
  std::shared_ptr<Pipeline> pipe;                  // kAction, kIf, kRange
  std::shared_ptr<const Node> body;                // kIf, kRange
  std::shared_ptr<const Node> else_body;           // kIf, kRange (may be null)
};

namespace {

runtime::Error Fail(const std::string& tname, const std::string& msg) {
  return runtime::Error::New("template: " + tname + ": " + msg);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One "{{ ... }}" action found by the scanner: its inner text (trim markers
// and delimiters removed) and the line it starts on.
struct Item {
  bool is_action = false;
  std::string text;
  int line = 1;
};

// Splits the template into text and actions, applying the trim markers.
runtime::Result<std::vector<Item>> Scan(const std::string& tname, std::string_view src) {
  std::vector<Item> items;
  size_t pos = 0;
  int line = 1;
  bool trim_next = false;
  auto count_lines = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      if (src[i] == '\n') ++line;
  };
  while (pos <= src.size()) {
    size_t open = src.find("{{", pos);
    std::string text(src.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos));
    bool trim_left = false;
    if (open != std::string_view::npos && open + 3 < src.size() && src[open + 2] == '-' && IsSpace(src[open + 3])) {
      trim_left = true;
    }
    if (trim_next) {
      size_t i = 0;
      while (i < text.size() && IsSpace(text[i])) ++i;
      text.erase(0, i);
    }
    if (trim_left) {
      while (!text.empty() && IsSpace(text.back())) text.pop_back();
    }
    if (!text.empty()) items.push_back(Item{false, text, line});
    if (open == std::string_view::npos) {
      count_lines(pos, src.size());
      break;
    }
    count_lines(pos, open);
    size_t inner_start = open + 2 + (trim_left ? 2 : 0);
    // Find the closing delimiter outside string literals.
    size_t i = inner_start;
    bool in_str = false;
    char quote = 0;
    size_t close = std::string_view::npos;
    for (; i < src.size(); ++i) {
      char c = src[i];
      if (in_str) {
        if (c == '\\' && quote == '"') {
          ++i;
          continue;
        }
        if (c == quote) in_str = false;
        continue;
      }
      if (c == '"' || c == '`') {
        in_str = true;
        quote = c;
        continue;
      }
      if (c == '}' && i + 1 < src.size() && src[i + 1] == '}') {
        close = i;
        break;
      }
    }
    if (close == std::string_view::npos) {
      return Fail(tname + ":" + std::to_string(line), "unclosed action");
    }
    size_t inner_end = close;
    trim_next = false;
    if (inner_end >= inner_start + 2 && src[inner_end - 1] == '-' && IsSpace(src[inner_end - 2])) {
      trim_next = true;
      inner_end -= 2;
    } else if (inner_end == inner_start + 1 && src[inner_start] == '-' && trim_left) {
      // "{{- -}}" is an empty action with both markers.
      trim_next = true;
      inner_end = inner_start;
    }
    std::string inner(src.substr(inner_start, inner_end > inner_start ? inner_end - inner_start : 0));
    int action_line = line;
    count_lines(open, close + 2);
    pos = close + 2;
    // Comments produce nothing but keep their trim markers.
    size_t b = 0;
    while (b < inner.size() && IsSpace(inner[b])) ++b;
    if (inner.compare(b, 2, "/*") == 0) {
      size_t e = inner.find_last_not_of(" \t\r\n");
      if (e == std::string::npos || e < 1 || inner.compare(e - 1, 2, "*/") != 0)
        return Fail(tname + ":" + std::to_string(action_line), "unclosed comment");
      continue;
    }
    items.push_back(Item{true, inner, action_line});
    if (pos == src.size()) break;
  }
  return items;
}

// Tokens of an action.
struct Token {
  enum class Kind { kWord, kString, kPipe, kLParen, kRParen, kDeclare, kComma, kEnd };
  Kind kind = Kind::kEnd;
  std::string text;
};

runtime::Result<std::vector<Token>> Lex(const std::string& where, const std::string& s) {
  std::vector<Token> toks;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (IsSpace(c)) {
      ++i;
      continue;
    }
    if (c == '|') {
      toks.push_back({Token::Kind::kPipe, "|"});
      ++i;
      continue;
    }
    if (c == '(') {
      toks.push_back({Token::Kind::kLParen, "("});
      ++i;
      continue;
    }
    if (c == ')') {
      toks.push_back({Token::Kind::kRParen, ")"});
      ++i;
      continue;
    }
    if (c == ',') {
      toks.push_back({Token::Kind::kComma, ","});
      ++i;
      continue;
    }
    if (c == ':' && i + 1 < s.size() && s[i + 1] == '=') {
      toks.push_back({Token::Kind::kDeclare, ":="});
      i += 2;
      continue;
    }
    if (c == '"') {
      std::string out;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char d = s[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\' && i < s.size()) {
          char e = s[i++];
          switch (e) {
            case 'n':
              out += '\n';
              break;
            case 't':
              out += '\t';
              break;
            case 'r':
              out += '\r';
              break;
            case '\\':
              out += '\\';
              break;
            case '"':
              out += '"';
              break;
            default:
              return Fail(where, std::string("unknown escape sequence \\") + e);
          }
          continue;
        }
        out += d;
      }
      if (!closed) return Fail(where, "unterminated quoted string");
      toks.push_back({Token::Kind::kString, out});
      continue;
    }
    if (c == '`') {
      size_t e = s.find('`', i + 1);
      if (e == std::string::npos) return Fail(where, "unterminated raw quoted string");
      toks.push_back({Token::Kind::kString, s.substr(i + 1, e - i - 1)});
      i = e + 1;
      continue;
    }
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j]) && s[j] != '|' && s[j] != '(' && s[j] != ')' && s[j] != ',' &&
           !(s[j] == ':' && j + 1 < s.size() && s[j + 1] == '=')) {
      ++j;
    }
    toks.push_back({Token::Kind::kWord, s.substr(i, j - i)});
    i = j;
  }
  toks.push_back({Token::Kind::kEnd, ""});
  return toks;
}

bool ValidIdent(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return !std::isdigit(static_cast<unsigned char>(s[0]));
}

// Splits "$x.A.B" or ".A.B" into a head and its field chain.
runtime::Result<std::vector<std::string>> FieldChain(const std::string& where, std::string_view rest) {
  std::vector<std::string> fields;
  while (!rest.empty()) {
    if (rest[0] != '.') return Fail(where, "bad field chain");
    rest.remove_prefix(1);
    size_t e = rest.find('.');
    std::string_view f = rest.substr(0, e);
    if (!ValidIdent(f)) return Fail(where, "bad field name \"" + std::string(f) + "\"");
    fields.emplace_back(f);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
  }
  return fields;
}

class PipeParser {
 public:
  PipeParser(std::string where, std::vector<Token> toks, const FuncMap& funcs)
      : where_(std::move(where)), toks_(std::move(toks)), funcs_(funcs) {}

  // Parses "[$a[, $b] :=] cmd | cmd ..." up to the end (or a ")").
  runtime::Result<std::shared_ptr<Pipeline>> Parse(bool allow_decl, bool nested) {
    auto pipe = std::make_shared<Pipeline>();
    if (allow_decl) {
      // Look ahead for a declaration.
      size_t k = pos_;
      std::vector<std::string> vars;
      while (toks_[k].kind == Token::Kind::kWord && !toks_[k].text.empty() && toks_[k].text[0] == '$') {
        vars.push_back(toks_[k].text);
        ++k;
        if (toks_[k].kind == Token::Kind::kComma) {
          ++k;
          continue;
        }
        break;
      }
      if (!vars.empty() && toks_[k].kind == Token::Kind::kDeclare) {
        if (vars.size() > 2) return Fail(where_, "too many declarations");
        for (const auto& v : vars)
          if (!ValidIdent(std::string_view(v).substr(1))) return Fail(where_, "bad variable " + v);
        pipe->decl = vars;
        pos_ = k + 1;
      }
    }
    for (;;) {
      Command cmd;
      while (toks_[pos_].kind != Token::Kind::kPipe && toks_[pos_].kind != Token::Kind::kEnd &&
             toks_[pos_].kind != Token::Kind::kRParen) {
        auto op = ParseOperand();
        if (!op) return op.error();
        cmd.args.push_back(std::move(*op));
      }
      if (cmd.args.empty()) return Fail(where_, "missing value for command");
      pipe->cmds.push_back(std::move(cmd));
      if (toks_[pos_].kind == Token::Kind::kPipe) {
        ++pos_;
        continue;
      }
      break;
    }
    if (toks_[pos_].kind == Token::Kind::kRParen) {
      if (!nested) return Fail(where_, "unexpected right paren");
    } else if (nested) {
      return Fail(where_, "unclosed left paren");
    }
    return pipe;
  }

  bool AtEnd() const { return toks_[pos_].kind == Token::Kind::kEnd; }

 private:
  runtime::Result<Operand> ParseOperand() {
    const Token& t = toks_[pos_];
    Operand op;
    if (t.kind == Token::Kind::kString) {
      ++pos_;
      op.kind = Operand::Kind::kString;
      op.text = t.text;
      return op;
    }
    if (t.kind == Token::Kind::kLParen) {
      ++pos_;
      auto inner = Parse(false, true);
      if (!inner) return inner.error();
      ++pos_;  // ")"
      op.kind = Operand::Kind::kPipe;
      op.pipe = *inner;
      return op;
    }
    if (t.kind != Token::Kind::kWord) return Fail(where_, "unexpected \"" + t.text + "\" in command");
    ++pos_;
    const std::string& w = t.text;
    if (w == ".") {
      op.kind = Operand::Kind::kDot;
      return op;
    }
    if (w[0] == '.') {
      auto f = FieldChain(where_, w);
      if (!f) return f.error();
      op.kind = Operand::Kind::kField;
      op.fields = *f;
      return op;
    }
    if (w[0] == '$') {
      size_t dot = w.find('.');
      op.kind = Operand::Kind::kVariable;
      op.name = w.substr(0, dot);
      if (op.name != "$" && !ValidIdent(std::string_view(op.name).substr(1)))
        return Fail(where_, "bad variable " + op.name);
      if (dot != std::string::npos) {
        auto f = FieldChain(where_, std::string_view(w).substr(dot));
        if (!f) return f.error();
        op.fields = *f;
      }
      return op;
    }
    if (w == "true" || w == "false") {
      op.kind = Operand::Kind::kBool;
      op.boolean = w == "true";
      return op;
    }
    if (std::isdigit(static_cast<unsigned char>(w[0])) || ((w[0] == '-' || w[0] == '+') && w.size() > 1)) {
      char* end = nullptr;
      long long n = std::strtoll(w.c_str(), &end, 0);
      if (end == nullptr || *end != '\0') return Fail(where_, "bad number syntax: \"" + w + "\"");
      op.kind = Operand::Kind::kNumber;
      op.number = n;
      return op;
    }
    if (ValidIdent(w)) {
      static const char* kBuiltins[] = {"and", "or", "not", "eq", "ne", "lt", "le", "gt", "ge"};
      bool known = funcs_.count(w) > 0;
      for (const char* b : kBuiltins) known = known || w == b;
      if (!known) return Fail(where_, "function \"" + w + "\" not defined");
      op.kind = Operand::Kind::kIdent;
      op.name = w;
      return op;
    }
    return Fail(where_, "unexpected \"" + w + "\" in command");
  }

  std::string where_;
  std::vector<Token> toks_;
  const FuncMap& funcs_;
  size_t pos_ = 0;
};

// Builds the tree from the scanned items.
class TreeBuilder {
 public:
  TreeBuilder(const std::string& tname, std::vector<Item> items, const FuncMap& funcs)
      : tname_(tname), items_(std::move(items)), funcs_(funcs) {}

  runtime::Result<std::shared_ptr<const Node>> Build() {
    std::string stop;
    auto list = ParseList(&stop);
    if (!list) return list.error();
    if (!stop.empty()) return Fail(tname_ + ":" + std::to_string(stop_line_), "unexpected {{" + stop + "}}");
    return *list;
  }

 private:
  // Parses nodes until {{end}} or {{else}} (reported in *stop) or the end.
  runtime::Result<std::shared_ptr<const Node>> ParseList(std::string* stop) {
    auto list = std::make_shared<Node>();
    list->kind = Node::Kind::kList;
    while (pos_ < items_.size()) {
      const Item& it = items_[pos_++];
      if (!it.is_action) {
        auto n = std::make_shared<Node>();
        n->kind = Node::Kind::kText;
        n->text = it.text;
        list->nodes.push_back(n);
        continue;
      }
      std::string where = tname_ + ":" + std::to_string(it.line);
      auto toks = Lex(where, it.text);
      if (!toks) return toks.error();
      std::vector<Token>& tv = *toks;
      if (tv[0].kind == Token::Kind::kEnd) return Fail(where, "missing value for command");
      const std::string& kw = tv[0].kind == Token::Kind::kWord ? tv[0].text : std::string();
      if (kw == "end" || kw == "else") {
        if (tv[1].kind != Token::Kind::kEnd) return Fail(where, "unexpected text after {{" + kw + "}}");
        *stop = kw;
        stop_line_ = it.line;
        return std::shared_ptr<const Node>(list);
      }
      if (kw == "if" || kw == "range") {
        std::vector<Token> rest(tv.begin() + 1, tv.end());
        PipeParser pp(where, rest, funcs_);
        auto pipe = pp.Parse(kw == "range", false);
        if (!pipe) return pipe.error();
        if (!pp.AtEnd()) return Fail(where, "unexpected text in " + kw);
        auto n = std::make_shared<Node>();
        n->kind = kw == "if" ? Node::Kind::kIf : Node::Kind::kRange;
        n->pipe = *pipe;
        std::string s;
        auto body = ParseList(&s);
        if (!body) return body.error();
        n->body = *body;
        if (s == "else") {
          std::string s2;
          auto eb = ParseList(&s2);
          if (!eb) return eb.error();
          if (s2 != "end") return Fail(where, "missing {{end}} for " + kw);
          n->else_body = *eb;
        } else if (s != "end") {
          return Fail(where, "missing {{end}} for " + kw);
        }
        list->nodes.push_back(n);
        continue;
      }
      if (kw == "template" || kw == "define" || kw == "block" || kw == "with" || kw == "break" || kw == "continue") {
        return Fail(where, "{{" + kw + "}} is not supported");
      }
      PipeParser pp(where, tv, funcs_);
      auto pipe = pp.Parse(false, false);
      if (!pipe) return pipe.error();
      if (!pp.AtEnd()) return Fail(where, "unexpected text in action");
      if (!(*pipe)->decl.empty()) return Fail(where, "variable declarations are not supported here");
      auto n = std::make_shared<Node>();
      n->kind = Node::Kind::kAction;
      n->pipe = *pipe;
      list->nodes.push_back(n);
    }
    return std::shared_ptr<const Node>(list);
  }

  const std::string& tname_;
  std::vector<Item> items_;
  const FuncMap& funcs_;
  size_t pos_ = 0;
  int stop_line_ = 0;
};

// ---- Execution ----

struct Scope {
  std::vector<std::pair<std::string, Value>> vars;
};

class Executor {
 public:
  Executor(const std::string& tname, const FuncMap& funcs) : tname_(tname), funcs_(funcs) {}

  runtime::Error Walk(const Node& n, const Value& dot, Scope& scope, std::string& out) {
    switch (n.kind) {
      case Node::Kind::kList:
        for (const auto& c : n.nodes) {
          if (auto err = Walk(*c, dot, scope, out)) return err;
        }
        return {};
      case Node::Kind::kText:
        out += n.text;
        return {};
      case Node::Kind::kAction: {
        auto v = EvalPipe(*n.pipe, dot, scope);
        if (!v) return v.error();
        out += v->Print();
        return {};
      }
      case Node::Kind::kIf: {
        auto v = EvalPipe(*n.pipe, dot, scope);
        if (!v) return v.error();
        size_t mark = scope.vars.size();
        runtime::Error err;
        if (v->Truth())
          err = Walk(*n.body, dot, scope, out);
        else if (n.else_body)
          err = Walk(*n.else_body, dot, scope, out);
        scope.vars.resize(mark);
        return err;
      }
      case Node::Kind::kRange: {
        auto v = EvalPipe(*n.pipe, dot, scope);
        if (!v) return v.error();
        const auto& decl = n.pipe->decl;
        size_t mark = scope.vars.size();
        auto visit = [&](const Value& key, const Value& elem) -> runtime::Error {
          scope.vars.resize(mark);
          if (decl.size() == 1) scope.vars.emplace_back(decl[0], elem);
          if (decl.size() == 2) {
            scope.vars.emplace_back(decl[0], key);
            scope.vars.emplace_back(decl[1], elem);
          }
          return Walk(*n.body, elem, scope, out);
        };
        runtime::Error err;
        bool any = false;
        if (v->kind() == Value::Kind::kList) {
          for (size_t i = 0; i < v->items().size() && !err; ++i) {
            any = true;
            err = visit(Value(static_cast<int64_t>(i)), v->items()[i]);
          }
        } else if (v->kind() == Value::Kind::kMap) {
          for (auto it = v->entries().begin(); it != v->entries().end() && !err; ++it) {
            any = true;
            err = visit(Value(it->first), it->second);
          }
        } else if (v->kind() == Value::Kind::kInt) {
          for (int64_t i = 0; i < v->integer() && !err; ++i) {
            any = true;
            err = visit(Value(i), Value(i));
          }
        } else if (v->kind() != Value::Kind::kNil) {
          return Fail(tname_, "range can't iterate over " + v->Print());
        }
        scope.vars.resize(mark);
        if (err) return err;
        if (!any && n.else_body) {
          err = Walk(*n.else_body, dot, scope, out);
          scope.vars.resize(mark);
        }
        return err;
      }
    }
    return {};
  }

  runtime::Result<Value> EvalPipe(const Pipeline& p, const Value& dot, Scope& scope) {
    std::optional<Value> last;
    for (const auto& cmd : p.cmds) {
      auto v = EvalCommand(cmd, dot, scope, last);
      if (!v) return v.error();
      last = std::move(*v);
    }
    return last ? *last : Value();
  }

 private:
  // Walks the field chain by reference and copies only the final value.
  runtime::Result<Value> Field(const Value& start, const std::vector<std::string>& fields) {
    static const Value kNil;
    const Value* v = &start;
    for (const auto& f : fields) {
      if (v->kind() == Value::Kind::kRecord) {
        auto it = v->entries().find(f);
        if (it == v->entries().end()) return Fail(tname_, "can't evaluate field " + f);
        v = &it->second;
      } else if (v->kind() == Value::Kind::kMap) {
        auto it = v->entries().find(f);
        v = it == v->entries().end() ? &kNil : &it->second;
      } else if (v->kind() == Value::Kind::kNil) {
        return Value();
      } else {
        return Fail(tname_, "can't evaluate field " + f + " in a non-record value");
      }
    }
    return *v;
  }

  runtime::Result<Value> EvalArg(const Operand& op, const Value& dot, Scope& scope) {
    switch (op.kind) {
      case Operand::Kind::kDot:
        return dot;
      case Operand::Kind::kField:
        return Field(dot, op.fields);
      case Operand::Kind::kVariable: {
        if (op.name == "$") return Field(root_, op.fields);
        for (auto it = scope.vars.rbegin(); it != scope.vars.rend(); ++it) {
          if (it->first == op.name) return Field(it->second, op.fields);
        }
        return Fail(tname_, "undefined variable \"" + op.name + "\"");
      }
      case Operand::Kind::kString:
        return Value(op.text);
      case Operand::Kind::kNumber:
        return Value(op.number);
      case Operand::Kind::kBool:
        return Value(op.boolean);
      case Operand::Kind::kPipe:
        return EvalPipe(*op.pipe, dot, scope);
      case Operand::Kind::kIdent: {
        Command c;
        c.args.push_back(op);
        return EvalCommand(c, dot, scope, std::nullopt);
      }
    }
    return Value();
  }

  runtime::Result<int> Compare(const Value& a, const Value& b) {
    if (a.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kInt)
      return a.integer() < b.integer() ? -1 : (a.integer() > b.integer() ? 1 : 0);
    if (a.kind() == Value::Kind::kString && b.kind() == Value::Kind::kString)
      return a.str() < b.str() ? -1 : (a.str() > b.str() ? 1 : 0);
    if (a.kind() == Value::Kind::kBool && b.kind() == Value::Kind::kBool) return a.boolean() == b.boolean() ? 0 : 1;
    return Fail(tname_, "incompatible types for comparison");
  }

  runtime::Result<Value> EvalCommand(const Command& cmd, const Value& dot, Scope& scope,
                                     const std::optional<Value>& piped) {
    const Operand& head = cmd.args[0];
    if (head.kind != Operand::Kind::kIdent) {
      if (cmd.args.size() > 1 || piped) {
        return Fail(tname_, "can't give argument to non-function");
      }
      return EvalArg(head, dot, scope);
    }
    std::vector<Value> args;
    for (size_t i = 1; i < cmd.args.size(); ++i) {
      auto v = EvalArg(cmd.args[i], dot, scope);
      if (!v) return v.error();
      args.push_back(std::move(*v));
    }
    if (piped) args.push_back(*piped);
    const std::string& fn = head.name;
    auto need = [&](size_t n) -> runtime::Error {
      if (args.size() != n)
        return Fail(tname_, "wrong number of args for " + fn + ": want " + std::to_string(n) + " got " +
                                std::to_string(args.size()));
      return {};
    };
    if (fn == "and" || fn == "or") {
      if (args.empty()) return Fail(tname_, "wrong number of args for " + fn);
      for (const auto& a : args) {
        if ((fn == "and") != a.Truth()) return a;
      }
      return args.back();
    }
    if (fn == "not") {
      if (auto e = need(1)) return e;
      return Value(!args[0].Truth());
    }
    if (fn == "eq" || fn == "ne" || fn == "lt" || fn == "le" || fn == "gt" || fn == "ge") {
      if (auto e = need(2)) return e;
      auto c = Compare(args[0], args[1]);
      if (!c) return c.error();
      int r = *c;
      if (fn == "eq") return Value(r == 0);
      if (fn == "ne") return Value(r != 0);
      if (args[0].kind() == Value::Kind::kBool) return Fail(tname_, "invalid type for comparison");
      if (fn == "lt") return Value(r < 0);
      if (fn == "le") return Value(r <= 0);
      if (fn == "gt") return Value(r > 0);
      return Value(r >= 0);
    }
    auto it = funcs_.find(fn);
    if (it == funcs_.end()) return Fail(tname_, "function \"" + fn + "\" not defined");
    if (auto e = need(1)) return e;
    if (args[0].kind() != Value::Kind::kString)
      return Fail(tname_, "wrong type for value; expected string; got " + args[0].Print());
    return Value(it->second(args[0].str()));
  }

 public:
  Value root_;

 private:
  const std::string& tname_;
  const FuncMap& funcs_;
};

}  // namespace

runtime::Result<Template> Template::Parse(std::string name, std::string_view text, FuncMap funcs) {
  auto items = Scan(name, text);
  if (!items) return items.error();
  TreeBuilder tb(name, std::move(*items), funcs);
  auto root = tb.Build();
  if (!root) return root.error();
  Template t;
  t.name_ = std::move(name);
  t.funcs_ = std::move(funcs);
  t.root_ = *root;
  return t;
}

runtime::Result<std::string> Template::Execute(const Value& data) const {
  std::string out;
  Executor ex(name_, funcs_);
  ex.root_ = data;
  Scope scope;
  if (auto err = ex.Walk(*root_, data, scope, out)) return err;
  return out;
}

}  // namespace service::tmpl
