#include "query/vql/parser.h"

#include <re2/re2.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <map>

#include "kit/text/ascii.h"

namespace vql {
namespace {

enum class Tok {
  kEnd,
  kIdent,
  kInt,     // text holds the digits
  kString,  // text holds the decoded value
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kComma,
  kStar,
  kMinus,
  kAssign,  // '=' (also the equality operator)
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kMatch,
};

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;
  size_t begin = 0;
  size_t end = 0;
};

bool IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

const char* const kKeywords[] = {"SELECT", "FROM", "WHERE", "AS", "AND", "OR", "NOT", "IN", "TRUE", "FALSE", "NULL"};

bool IsKeyword(std::string_view word) {
  for (const char* k : kKeywords)
    if (text::EqualFold(word, k)) return true;
  return false;
}

const char* CompareText(CompareOp op) {
  switch (op) {
    case CompareOp::kEq:
      return "=";
    case CompareOp::kNe:
      return "!=";
    case CompareOp::kLt:
      return "<";
    case CompareOp::kLe:
      return "<=";
    case CompareOp::kGt:
      return ">";
    case CompareOp::kGe:
      return ">=";
  }
  return "?";
}

class Parser {
 public:
  Parser(std::string_view text, const Registry& registry) : text_(text), registry_(registry) {}

  runtime::Result<std::shared_ptr<const Query>> Run() {
    if (text_.size() > kMaxQueryBytes)
      return runtime::Error::New("query text is " + std::to_string(text_.size()) + " bytes, more than the limit of " +
                                 std::to_string(kMaxQueryBytes));
    auto q = std::make_shared<Query>();
    Advance();
    ParseStatement(*q);
    if (failed_) return runtime::Error::New(Position(err_pos_) + ": " + err_msg_);
    return std::shared_ptr<const Query>(std::move(q));
  }

 private:
  // ---- errors
  void Fail(size_t pos, std::string msg) {
    if (failed_) return;
    failed_ = true;
    err_pos_ = pos;
    err_msg_ = std::move(msg);
  }
  std::string Position(size_t pos) const {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < pos && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return std::to_string(line) + ":" + std::to_string(col);
  }
  std::string Describe(const Token& t) const {
    switch (t.kind) {
      case Tok::kEnd:
        return "end of query";
      case Tok::kString:
        return "string";
      default:
        return "'" + std::string(text_.substr(t.begin, std::min<size_t>(t.end - t.begin, 40))) + "'";
    }
  }
  void Unexpected(const std::string& wanted) { Fail(tok_.begin, "expected " + wanted + ", found " + Describe(tok_)); }

  // ---- lexer: one token of look-ahead in tok_
  void Advance() {
    prev_end_ = tok_.end;
    if (failed_) {
      tok_ = Token{Tok::kEnd, {}, text_.size(), text_.size()};
      return;
    }
    Lex(tok_);
  }

  void Lex(Token& t) {
    size_t i = pos_;
    while (i < text_.size() && std::isspace(static_cast<unsigned char>(text_[i]))) ++i;
    t = Token{};
    t.begin = i;
    if (i >= text_.size()) {
      t.kind = Tok::kEnd;
      t.end = pos_ = i;
      return;
    }
    char c = text_[i];
    auto single = [&](Tok k) {
      t.kind = k;
      t.end = pos_ = i + 1;
    };
    auto twin = [&](Tok k) {
      t.kind = k;
      t.end = pos_ = i + 2;
    };
    char next = i + 1 < text_.size() ? text_[i + 1] : '\0';
    switch (c) {
      case '(':
        return single(Tok::kLParen);
      case ')':
        return single(Tok::kRParen);
      case '[':
        return single(Tok::kLBracket);
      case ']':
        return single(Tok::kRBracket);
      case ',':
        return single(Tok::kComma);
      case '*':
        return single(Tok::kStar);
      case '-':
        return single(Tok::kMinus);
      case '=':
        return next == '~' ? twin(Tok::kMatch) : single(Tok::kAssign);
      case '!':
        if (next == '=') return twin(Tok::kNe);
        break;
      case '<':
        return next == '=' ? twin(Tok::kLe) : single(Tok::kLt);
      case '>':
        return next == '=' ? twin(Tok::kGe) : single(Tok::kGt);
      case '\'':
      case '"':
        return LexString(t, i);
      default:
        break;
    }
    if (Digit(c)) {
      size_t j = i;
      while (j < text_.size() && Digit(text_[j])) ++j;
      if (j < text_.size() && (IdentChar(text_[j]) || text_[j] == '.')) {
        Fail(i, "malformed number");
        t.kind = Tok::kEnd;
        t.end = pos_ = text_.size();
        return;
      }
      t.kind = Tok::kInt;
      t.text.assign(text_.substr(i, j - i));
      t.end = pos_ = j;
      return;
    }
    if (IdentStart(c)) {
      size_t j = i;
      while (j < text_.size() && IdentChar(text_[j])) ++j;
      t.kind = Tok::kIdent;
      t.text.assign(text_.substr(i, j - i));
      t.end = pos_ = j;
      return;
    }
    Fail(i, std::string("unexpected character '") + c + "'");
    t.kind = Tok::kEnd;
    t.end = pos_ = text_.size();
  }

  // '…', "…" and '''…''': the escapes \\ \' \" \n \r \t are decoded; any
  // other backslash stays as written, so regular expressions read as typed.
  void LexString(Token& t, size_t start) {
    char quote = text_[start];
    bool triple = quote == '\'' && text_.compare(start, 3, "'''") == 0;
    size_t i = start + (triple ? 3 : 1);
    std::string out;
    for (;;) {
      if (i >= text_.size()) {
        Fail(start, "unterminated string");
        t.kind = Tok::kEnd;
        t.end = pos_ = text_.size();
        return;
      }
      char c = text_[i];
      if (c == '\\') {
        if (i + 1 >= text_.size()) {
          i = text_.size();
          continue;
        }
        char e = text_[i + 1];
        switch (e) {
          case '\\':
          case '\'':
          case '"':
            out.push_back(e);
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          default:
            out.push_back('\\');
            out.push_back(e);
            break;
        }
        i += 2;
        continue;
      }
      if (triple ? text_.compare(i, 3, "'''") == 0 : c == quote) {
        i += triple ? 3 : 1;
        break;
      }
      out.push_back(c);
      ++i;
    }
    t.kind = Tok::kString;
    t.text = std::move(out);
    t.end = pos_ = i;
  }

  bool AtKeyword(const char* kw) const { return tok_.kind == Tok::kIdent && text::EqualFold(tok_.text, kw); }
  bool Accept(Tok k) {
    if (tok_.kind != k) return false;
    Advance();
    return true;
  }
  bool AcceptKeyword(const char* kw) {
    if (!AtKeyword(kw)) return false;
    Advance();
    return true;
  }
  bool Expect(Tok k, const char* what) {
    if (Accept(k)) return true;
    Unexpected(what);
    return false;
  }

  // Nesting guard: every nested expression, list, dict and NOT counts.
  struct Nest {
    explicit Nest(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxDepth) p_.Fail(p_.tok_.begin, "nesting deeper than " + std::to_string(kMaxDepth));
    }
    ~Nest() { --p_.depth_; }
    Parser& p_;
  };

  // ---- grammar
  void ParseStatement(Query& q) {
    if (!AcceptKeyword("SELECT")) return Unexpected("SELECT");
    if (Accept(Tok::kStar)) {
      q.star = true;
    } else {
      do {
        size_t begin = tok_.begin;
        Column col;
        col.expr = ParseExpr();
        if (failed_) return;
        if (AcceptKeyword("AS")) {
          if (tok_.kind != Tok::kIdent || IsKeyword(tok_.text)) return Unexpected("a column name after AS");
          col.name = tok_.text;
          Advance();
        } else {
          col.name.assign(text_.substr(begin, prev_end_ - begin));
        }
        q.columns.push_back(std::move(col));
      } while (Accept(Tok::kComma));
    }
    if (failed_) return;
    if (!AcceptKeyword("FROM")) return Unexpected("FROM");
    if (tok_.kind != Tok::kIdent || IsKeyword(tok_.text)) return Unexpected("a plugin name");
    if (!registry_.HasPlugin(tok_.text)) return Fail(tok_.begin, "unknown plugin '" + tok_.text + "'");
    q.plugin = tok_.text;
    Advance();
    if (!Expect(Tok::kLParen, "'(' after the plugin name")) return;
    if (!Accept(Tok::kRParen)) {
      do {
        if (tok_.kind != Tok::kIdent || IsKeyword(tok_.text))
          return Unexpected("an argument name (plugins take name=value arguments)");
        std::string name = tok_.text;
        Advance();
        if (!Expect(Tok::kAssign, "'=' after the argument name")) return;
        Expr value = ParseExpr();
        if (failed_) return;
        q.args.emplace_back(std::move(name), std::move(value));
      } while (Accept(Tok::kComma));
      if (!Expect(Tok::kRParen, "')' or ','")) return;
    }
    if (AcceptKeyword("WHERE")) {
      Expr w = ParseExpr();
      if (failed_) return;
      q.where = std::move(w);
    }
    if (tok_.kind != Tok::kEnd) Unexpected("end of query");
  }

  Expr ParseExpr() {
    Nest nest(*this);
    if (failed_) return {};
    return ParseOr();
  }

  Expr ParseOr() {
    Expr first = ParseAnd();
    if (failed_ || !AtKeyword("OR")) return first;
    Expr e;
    e.kind = Expr::Kind::kOr;
    e.children.push_back(std::move(first));
    while (AcceptKeyword("OR")) {
      e.children.push_back(ParseAnd());
      if (failed_) return {};
    }
    return e;
  }

  Expr ParseAnd() {
    Expr first = ParseNot();
    if (failed_ || !AtKeyword("AND")) return first;
    Expr e;
    e.kind = Expr::Kind::kAnd;
    e.children.push_back(std::move(first));
    while (AcceptKeyword("AND")) {
      e.children.push_back(ParseNot());
      if (failed_) return {};
    }
    return e;
  }

  Expr ParseNot() {
    if (!AtKeyword("NOT")) return ParseComparison();
    Nest nest(*this);
    Advance();
    if (failed_) return {};
    Expr e;
    e.kind = Expr::Kind::kNot;
    e.children.push_back(ParseNot());
    return e;
  }

  Expr ParseComparison() {
    Expr left = ParsePrimary();
    if (failed_) return {};
    Expr e;
    switch (tok_.kind) {
      case Tok::kAssign:
        e.op = CompareOp::kEq;
        break;
      case Tok::kNe:
        e.op = CompareOp::kNe;
        break;
      case Tok::kLt:
        e.op = CompareOp::kLt;
        break;
      case Tok::kLe:
        e.op = CompareOp::kLe;
        break;
      case Tok::kGt:
        e.op = CompareOp::kGt;
        break;
      case Tok::kGe:
        e.op = CompareOp::kGe;
        break;
      case Tok::kMatch:
        e.kind = Expr::Kind::kMatch;
        break;
      case Tok::kIdent:
        if (text::EqualFold(tok_.text, "IN")) {
          e.kind = Expr::Kind::kIn;
          break;
        }
        return left;
      default:
        return left;
    }
    if (e.kind == Expr::Kind::kLiteral) e.kind = Expr::Kind::kCompare;
    size_t op_pos = tok_.begin;
    Advance();
    Expr right = ParsePrimary();
    if (failed_) return {};
    if (e.kind == Expr::Kind::kMatch && right.kind == Expr::Kind::kLiteral) {
      if (!right.value.is_string()) {
        Fail(op_pos, "=~ needs a string pattern");
        return {};
      }
      const std::string& pattern = right.value.get_ref<const std::string&>();
      auto known = patterns_.find(pattern);
      if (known != patterns_.end()) {
        e.regex = known->second;
      } else {
        if (patterns_.size() >= kMaxPatterns) {
          Fail(op_pos, "more than " + std::to_string(kMaxPatterns) + " regular expressions");
          return {};
        }
        auto re = CompileMatch(pattern);
        if (!re.ok()) {
          Fail(op_pos, re.error().message());
          return {};
        }
        e.regex = std::move(re).value();
        patterns_.emplace(pattern, e.regex);
      }
    }
    e.children.push_back(std::move(left));
    e.children.push_back(std::move(right));
    return e;
  }

  Expr Literal(Value v) {
    Expr e;
    e.kind = Expr::Kind::kLiteral;
    e.value = std::move(v);
    return e;
  }

  Expr ParseInt(bool negative, size_t begin) {
    // Digits only here; the magnitude decides.
    uint64_t mag = 0;
    constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    for (char c : tok_.text) {
      uint64_t d = static_cast<uint64_t>(c - '0');
      if (mag > (kLimit + 1 - d) / 10) {
        Fail(begin, "integer out of range");
        return {};
      }
      mag = mag * 10 + d;
    }
    if (mag > kLimit + (negative ? 1 : 0)) {
      Fail(begin, "integer out of range");
      return {};
    }
    Advance();
    int64_t v = negative ? (mag == kLimit + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag))
                         : static_cast<int64_t>(mag);
    return Literal(Value(v));
  }

  Expr ParsePrimary() {
    switch (tok_.kind) {
      case Tok::kLParen: {
        Advance();
        Expr inner = ParseExpr();
        if (failed_) return {};
        if (!Expect(Tok::kRParen, "')'")) return {};
        return inner;
      }
      case Tok::kLBracket: {
        Nest nest(*this);
        Advance();
        if (failed_) return {};
        Expr list;
        list.kind = Expr::Kind::kList;
        if (Accept(Tok::kRBracket)) return list;
        do {
          list.children.push_back(ParseExpr());
          if (failed_) return {};
        } while (Accept(Tok::kComma));
        if (!Expect(Tok::kRBracket, "']' or ','")) return {};
        return list;
      }
      case Tok::kMinus: {
        size_t begin = tok_.begin;
        Advance();
        if (tok_.kind != Tok::kInt || tok_.begin != begin + 1) {
          Unexpected("digits right after '-'");
          return {};
        }
        return ParseInt(true, begin);
      }
      case Tok::kInt:
        return ParseInt(false, tok_.begin);
      case Tok::kString: {
        Expr e = Literal(Value(std::move(tok_.text)));
        Advance();
        return e;
      }
      case Tok::kIdent:
        return ParseName();
      default:
        Unexpected("a value");
        return {};
    }
  }

  Expr ParseName() {
    if (AcceptKeyword("TRUE")) return Literal(Value(true));
    if (AcceptKeyword("FALSE")) return Literal(Value(false));
    if (AcceptKeyword("NULL")) return Literal(Value(nullptr));
    if (IsKeyword(tok_.text)) {
      Unexpected("a value");
      return {};
    }
    std::string name = tok_.text;
    size_t begin = tok_.begin;
    Advance();
    if (tok_.kind != Tok::kLParen) {
      Expr e;
      e.kind = Expr::Kind::kIdent;
      e.name = std::move(name);
      return e;
    }
    if (!Registry::HasFunction(name)) {
      Fail(begin, "unknown function '" + name + "'");
      return {};
    }
    // dict(k=v, ...): the one built-in function.
    Nest nest(*this);
    Advance();
    if (failed_) return {};
    Expr d;
    d.kind = Expr::Kind::kDict;
    if (Accept(Tok::kRParen)) return d;
    do {
      if (tok_.kind != Tok::kIdent || IsKeyword(tok_.text)) {
        Unexpected("a key name (dict takes name=value pairs)");
        return {};
      }
      for (const auto& k : d.keys) {
        if (k == tok_.text) {
          Fail(tok_.begin, "duplicate key '" + k + "' in dict");
          return {};
        }
      }
      d.keys.push_back(tok_.text);
      Advance();
      if (!Expect(Tok::kAssign, "'=' after the key name")) return {};
      d.children.push_back(ParseExpr());
      if (failed_) return {};
    } while (Accept(Tok::kComma));
    if (!Expect(Tok::kRParen, "')' or ','")) return {};
    return d;
  }

  std::string_view text_;
  const Registry& registry_;
  size_t pos_ = 0;
  size_t prev_end_ = 0;
  Token tok_;
  int depth_ = 0;
  std::map<std::string, std::shared_ptr<const re2::RE2>> patterns_;  // literal patterns, compiled once
  bool failed_ = false;
  size_t err_pos_ = 0;
  std::string err_msg_;
};

void FormatTo(const Expr& e, std::string& out) {
  auto children = [&](const char* head) {
    out += '(';
    out += head;
    for (const auto& c : e.children) {
      out += ' ';
      FormatTo(c, out);
    }
    out += ')';
  };
  switch (e.kind) {
    case Expr::Kind::kLiteral:
      out += e.value.dump();
      return;
    case Expr::Kind::kIdent:
      out += e.name;
      return;
    case Expr::Kind::kList:
      return children("list");
    case Expr::Kind::kDict:
      out += "(dict";
      for (size_t i = 0; i < e.keys.size(); ++i) {
        out += " (" + e.keys[i] + ' ';
        FormatTo(e.children[i], out);
        out += ')';
      }
      out += ')';
      return;
    case Expr::Kind::kNot:
      return children("not");
    case Expr::Kind::kAnd:
      return children("and");
    case Expr::Kind::kOr:
      return children("or");
    case Expr::Kind::kCompare:
      return children(CompareText(e.op));
    case Expr::Kind::kMatch:
      return children("=~");
    case Expr::Kind::kIn:
      return children("in");
  }
}

}  // namespace

runtime::Result<std::shared_ptr<const Query>> Parse(std::string_view text, const Registry& registry) {
  return Parser(text, registry).Run();
}

runtime::Result<std::shared_ptr<const re2::RE2>> CompileMatch(const std::string& pattern) {
  RE2::Options opts;
  opts.set_case_sensitive(false);
  opts.set_log_errors(false);
  opts.set_max_mem(kPatternMaxMem);
  auto re = std::make_shared<const RE2>(pattern, opts);
  if (!re->ok()) return runtime::Error::New("invalid regular expression: " + re->error());
  return std::shared_ptr<const RE2>(std::move(re));
}

std::string Format(const Expr& e) {
  std::string out;
  FormatTo(e, out);
  return out;
}

std::string Format(const Query& q) {
  std::string out = "(select";
  if (q.star) {
    out += " *";
  } else {
    for (const auto& c : q.columns) out += " (as " + c.name + ' ' + Format(c.expr) + ')';
  }
  out += " (from " + q.plugin;
  for (const auto& [name, e] : q.args) out += " (" + name + ' ' + Format(e) + ')';
  out += ')';
  if (q.where) out += " (where " + Format(*q.where) + ')';
  out += ')';
  return out;
}

}  // namespace vql
