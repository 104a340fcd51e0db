#include "query/vql/parser.h"

#include <re2/re2.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "kit/json/escape.h"
#include "kit/text/ascii.h"
#include "query/vql/internal.h"

namespace vql {
namespace {

enum class Tok {
  kEnd,
  kIdent,   // text: the name (quoted: written in back-ticks)
  kInt,     // text: the digits (or 0x...)
  kFloat,   // text: as written
  kString,  // text: the decoded value
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kLBrace,
  kRBrace,
  kComma,
  kDot,
  kColon,
  kStar,
  kPlus,
  kMinus,
  kSlash,
  kAssign,  // '=' (also the equality operator)
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kMatch,
  kOrOr,
  kAndAnd,
  kArrow,  // =>
};

// Keywords, told apart from names once, when a name is lexed.
enum class Kw {
  kNone,
  kSelect,
  kFrom,
  kWhere,
  kGroup,
  kBy,
  kOrder,
  kDesc,
  kLimit,
  kLet,
  kAs,
  kAnd,
  kOr,
  kNot,
  kIn,
  kTrue,
  kFalse,
  kNull,
  kExplain
};

constexpr std::string_view kKeywordText[] = {"SELECT", "FROM",  "WHERE", "GROUP", "BY",   "ORDER",
                                             "DESC",   "LIMIT", "LET",   "AS",    "AND",  "OR",
                                             "NOT",    "IN",    "TRUE",  "FALSE", "NULL", "EXPLAIN"};

Kw ClassifyKeyword(std::string_view word) {
  if (word.size() < 2 || word.size() > 7) return Kw::kNone;
  for (size_t i = 0; i < std::size(kKeywordText); ++i)
    if (word.size() == kKeywordText[i].size() && text::EqualFold(word, kKeywordText[i])) return static_cast<Kw>(i + 1);
  return Kw::kNone;
}

struct Token {
  Tok kind = Tok::kEnd;
  bool quoted = false;
  Kw kw = Kw::kNone;  // an unquoted name that is a keyword
  std::string text;
  size_t begin = 0;
  size_t end = 0;
};

// ASCII classes, whatever the locale.
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IdentStart(char c) { return Letter(c) || c == '_'; }
bool IdentChar(char c) { return Letter(c) || Digit(c) || c == '_'; }
bool HexDigit(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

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

const char* ArithText(ArithOp op) {
  switch (op) {
    case ArithOp::kAdd:
      return "+";
    case ArithOp::kSub:
      return "-";
    case ArithOp::kMul:
      return "*";
    case ArithOp::kDiv:
      return "/";
  }
  return "?";
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// What an earlier LET bound a name as.
struct LetName {
  bool has_params = false;
};

class Parser {
 public:
  Parser(std::string_view text, const Registry& registry, const runtime::Context& ctx)
      : text_(text), registry_(registry), ctx_(ctx) {}

  runtime::Result<std::shared_ptr<const Query>> Run() {
    if (text_.size() > kMaxQueryBytes)
      return runtime::Error::New("query text is " + std::to_string(text_.size()) + " bytes, more than the limit of " +
                                 std::to_string(kMaxQueryBytes));
    auto q = std::make_shared<Query>();
    Advance();
    if (tok_.kind == Tok::kEnd) Unexpected("SELECT or LET");
    while (!failed_ && tok_.kind != Tok::kEnd) {
      Statement st;
      st.begin = tok_.begin;
      if (AtKeyword(Kw::kLet)) {
        Let let;
        ParseLet(let);
        st.let = std::move(let);
      } else if (AtKeyword(Kw::kSelect) || AtKeyword(Kw::kExplain)) {
        st.select = ParseSelect();
        ++q->result_sets;
      } else {
        Unexpected("SELECT or LET");
      }
      if (failed_) break;
      q->statements.push_back(std::move(st));
    }
    if (failed_) return runtime::Error::New(Position(err_pos_) + ": " + err_msg_);
    return std::shared_ptr<const Query>(std::move(q));
  }

  runtime::Result<std::shared_ptr<const Lambda>> RunLambda(const std::function<bool(const std::string&)>& is_let) {
    is_let_ = &is_let;
    auto l = std::make_shared<Lambda>();
    Advance();
    if (AtName() && !tok_.quoted) {
      l->params.push_back(tok_.text);
      Advance();
    } else if (Accept(Tok::kLParen)) {
      if (!Accept(Tok::kRParen)) {
        do {
          if (!AtName()) {
            Unexpected("a parameter name");
            break;
          }
          l->params.push_back(tok_.text);
          Advance();
        } while (Accept(Tok::kComma));
        if (!failed_) Expect(Tok::kRParen, "')'");
      }
    } else {
      Unexpected("a lambda (x => expr)");
    }
    if (!failed_) Expect(Tok::kArrow, "'=>'");
    if (!failed_) l->body = ParseExpr();
    if (!failed_ && tok_.kind != Tok::kEnd) Unexpected("end of lambda");
    if (failed_) return runtime::Error::New(Position(err_pos_) + ": " + err_msg_);
    return std::shared_ptr<const Lambda>(std::move(l));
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
    if (!failed_ && (++tokens_ & 1023) == 0 && ctx_.Done()) Fail(tok_.begin, "parse canceled");
    if (failed_) {
      tok_ = Token{Tok::kEnd, false, Kw::kNone, {}, text_.size(), text_.size()};
      return;
    }
    Lex(tok_);
  }

  // Skips white space and comments; false (and failed) on an unterminated
  // block comment.
  size_t SkipSpace(size_t i) {
    for (;;) {
      while (i < text_.size() && Space(text_[i])) ++i;
      if (i + 1 < text_.size() &&
          ((text_[i] == '-' && text_[i + 1] == '-') || (text_[i] == '/' && text_[i + 1] == '/'))) {
        while (i < text_.size() && text_[i] != '\n') ++i;
        continue;
      }
      if (i + 1 < text_.size() && text_[i] == '/' && text_[i + 1] == '*') {
        size_t close = text_.find("*/", i + 2);
        if (close == std::string_view::npos) {
          Fail(i, "unterminated comment");
          return text_.size();
        }
        i = close + 2;
        continue;
      }
      return i;
    }
  }

  void LexFail(Token& t, size_t at, std::string msg) {
    Fail(at, std::move(msg));
    t.kind = Tok::kEnd;
    t.end = pos_ = text_.size();
  }

  void Lex(Token& t) {
    size_t i = SkipSpace(pos_);
    t = Token{};
    t.begin = i;
    if (failed_ || i >= text_.size()) {
      t.kind = Tok::kEnd;
      t.end = pos_ = text_.size();
      t.begin = std::min(t.begin, text_.size());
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
      case '{':
        return single(Tok::kLBrace);
      case '}':
        return single(Tok::kRBrace);
      case ',':
        return single(Tok::kComma);
      case '.':
        return single(Tok::kDot);
      case ':':
        return single(Tok::kColon);
      case '*':
        return single(Tok::kStar);
      case '+':
        return single(Tok::kPlus);
      case '-':
        return single(Tok::kMinus);
      case '/':
        return single(Tok::kSlash);
      case '=':
        if (next == '~') return twin(Tok::kMatch);
        if (next == '>') return twin(Tok::kArrow);
        return single(Tok::kAssign);
      case '!':
        if (next == '=') return twin(Tok::kNe);
        break;
      case '<':
        return next == '=' ? twin(Tok::kLe) : single(Tok::kLt);
      case '>':
        return next == '=' ? twin(Tok::kGe) : single(Tok::kGt);
      case '|':
        if (next == '|') return twin(Tok::kOrOr);
        break;
      case '&':
        if (next == '&') return twin(Tok::kAndAnd);
        break;
      case '\'':
      case '"':
        return LexString(t, i);
      case '`': {
        size_t close = text_.find('`', i + 1);
        if (close == std::string_view::npos) return LexFail(t, i, "unterminated quoted name");
        t.kind = Tok::kIdent;
        t.quoted = true;
        t.text.assign(text_.substr(i + 1, close - i - 1));
        t.end = pos_ = close + 1;
        return;
      }
      default:
        break;
    }
    if (Digit(c)) return LexNumber(t, i);
    if (IdentStart(c)) {
      // Names may hold '-' between name characters: "X-Y" is one name
      // (binary minus is written with blanks).
      size_t j = i;
      for (;;) {
        while (j < text_.size() && IdentChar(text_[j])) ++j;
        if (j + 1 < text_.size() && text_[j] == '-' && IdentChar(text_[j + 1])) {
          ++j;
          continue;
        }
        break;
      }
      t.kind = Tok::kIdent;
      t.text.assign(text_.substr(i, j - i));
      t.kw = ClassifyKeyword(t.text);
      t.end = pos_ = j;
      return;
    }
    LexFail(t, i, std::string("unexpected character '") + c + "'");
  }

  void LexNumber(Token& t, size_t i) {
    size_t j = i;
    if (text_[i] == '0' && i + 1 < text_.size() && (text_[i + 1] == 'x' || text_[i + 1] == 'X')) {
      j = i + 2;
      while (j < text_.size() && HexDigit(text_[j])) ++j;
      if (j == i + 2 || (j < text_.size() && (IdentChar(text_[j]) || text_[j] == '.')))
        return LexFail(t, i, "malformed number");
      t.kind = Tok::kInt;
      t.text.assign(text_.substr(i, j - i));
      t.end = pos_ = j;
      return;
    }
    while (j < text_.size() && Digit(text_[j])) ++j;
    bool is_float = false;
    if (j + 1 < text_.size() && text_[j] == '.' && Digit(text_[j + 1])) {
      is_float = true;
      ++j;
      while (j < text_.size() && Digit(text_[j])) ++j;
    }
    if (j < text_.size() && (text_[j] == 'e' || text_[j] == 'E')) {
      size_t k = j + 1;
      if (k < text_.size() && (text_[k] == '+' || text_[k] == '-')) ++k;
      if (k < text_.size() && Digit(text_[k])) {
        is_float = true;
        j = k;
        while (j < text_.size() && Digit(text_[j])) ++j;
      }
    }
    if (j < text_.size() && (IdentChar(text_[j]) || text_[j] == '.')) return LexFail(t, i, "malformed number");
    t.kind = is_float ? Tok::kFloat : Tok::kInt;
    t.text.assign(text_.substr(i, j - i));
    t.end = pos_ = j;
  }

  // '…' and "…" decode \\ \' \" \n \r \t \xHH \uHHHH; any other backslash
  // stays as written, so regular expressions read as typed. '''…''' is raw.
  void LexString(Token& t, size_t start) {
    char quote = text_[start];
    if (quote == '\'' && text_.compare(start, 3, "'''") == 0) {
      size_t close = text_.find("'''", start + 3);
      if (close == std::string_view::npos) return LexFail(t, start, "unterminated string");
      t.kind = Tok::kString;
      t.text.assign(text_.substr(start + 3, close - start - 3));
      t.end = pos_ = close + 3;
      return;
    }
    size_t i = start + 1;
    std::string out;
    for (;;) {
      if (i >= text_.size()) return LexFail(t, start, "unterminated string");
      char c = text_[i];
      if (c == '\\') {
        if (i + 1 >= text_.size()) return LexFail(t, start, "unterminated string");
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
          case 'x':
            if (i + 3 < text_.size() && HexDigit(text_[i + 2]) && HexDigit(text_[i + 3])) {
              out.push_back(static_cast<char>(std::stoi(std::string(text_.substr(i + 2, 2)), nullptr, 16)));
              i += 4;
              continue;
            }
            out += "\\x";
            break;
          case 'u': {
            auto hex4 = [&](size_t at, uint32_t& cp) {
              if (at + 4 > text_.size()) return false;
              for (size_t k = at; k < at + 4; ++k)
                if (!HexDigit(text_[k])) return false;
              cp = static_cast<uint32_t>(std::stoul(std::string(text_.substr(at, 4)), nullptr, 16));
              return true;
            };
            uint32_t cp = 0;
            if (!hex4(i + 2, cp)) {
              out += "\\u";
              break;
            }
            i += 6;
            if (cp >= 0xD800 && cp <= 0xDBFF && text_.compare(i, 2, "\\u") == 0) {
              uint32_t lo = 0;
              if (hex4(i + 2, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                i += 6;
              }
            }
            AppendUtf8(out, cp);
            continue;
          }
          default:
            out.push_back('\\');
            out.push_back(e);
            break;
        }
        i += 2;
        continue;
      }
      if (c == quote) {
        ++i;
        break;
      }
      out.push_back(c);
      ++i;
    }
    t.kind = Tok::kString;
    t.text = std::move(out);
    t.end = pos_ = i;
  }

  bool AtKeyword(Kw kw) const { return tok_.kind == Tok::kIdent && tok_.kw == kw; }
  bool AtName() const { return tok_.kind == Tok::kIdent && tok_.kw == Kw::kNone; }
  bool Accept(Tok k) {
    if (tok_.kind != k) return false;
    Advance();
    return true;
  }
  bool AcceptKeyword(Kw kw) {
    if (!AtKeyword(kw)) return false;
    Advance();
    return true;
  }
  bool Expect(Tok k, const char* what) {
    if (Accept(k)) return true;
    Unexpected(what);
    return false;
  }

  // Nesting guard: every nested expression, list, subquery (once: its
  // SELECT), NOT, unary minus and postfix access counts. A call counts
  // through its arguments, which are expressions, so that sixteen
  // subqueries passed to functions nest within the limit.
  struct Nest {
    explicit Nest(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxDepth) p_.Fail(p_.tok_.begin, "nesting deeper than " + std::to_string(kMaxDepth));
    }
    ~Nest() { --p_.depth_; }
    Parser& p_;
  };

  // ---- statements
  void ParseLet(Let& let) {
    Advance();  // LET
    if (!AtName()) return Unexpected("a name after LET");
    let.name = tok_.text;
    Advance();
    if (Accept(Tok::kLParen)) {
      let.has_params = true;
      if (!Accept(Tok::kRParen)) {
        std::unordered_set<std::string> seen;
        do {
          if (!AtName()) return Unexpected("a parameter name");
          if (!seen.insert(tok_.text).second) return Fail(tok_.begin, "duplicate parameter '" + tok_.text + "'");
          let.params.push_back(tok_.text);
          Advance();
        } while (Accept(Tok::kComma));
        if (!Expect(Tok::kRParen, "')' or ','")) return;
      }
    }
    if (tok_.kind == Tok::kLe) {
      if (let.has_params) return Fail(tok_.begin, "a LET with parameters is written with '='");
      let.materialise = true;
      Advance();
    } else if (!Expect(Tok::kAssign, "'=' or '<='")) {
      return;
    }
    // The name is known in its own body: a definition that calls itself
    // parses, and is stopped at run time by the nesting limit.
    if (let.has_params) lets_[let.name] = LetName{true};
    if (AtKeyword(Kw::kSelect) || AtKeyword(Kw::kExplain)) {
      let.select = ParseSelect();
    } else {
      let.expr = ParseExpr();
    }
    lets_[let.name] = LetName{let.has_params};
  }

  std::shared_ptr<const Select> ParseSelect() {
    Nest nest(*this);
    auto s = std::make_shared<Select>();
    if (AcceptKeyword(Kw::kExplain)) s->explain = true;
    if (!AcceptKeyword(Kw::kSelect)) {
      Unexpected("SELECT");
      return s;
    }
    if (Accept(Tok::kStar)) {
      s->star = true;
      if (Accept(Tok::kComma)) ParseColumns(*s);
    } else {
      ParseColumns(*s);
    }
    if (failed_) return s;
    if (!AcceptKeyword(Kw::kFrom)) {
      Unexpected("FROM");
      return s;
    }
    ParseSource(s->source);
    if (failed_) return s;
    if (AcceptKeyword(Kw::kWhere)) {
      Expr w = ParseExpr();
      if (failed_) return s;
      s->where = std::move(w);
    }
    // GROUP BY and ORDER BY in either order, each at most once.
    for (int i = 0; i < 2 && !failed_; ++i) {
      if (s->group_by.empty() && AtKeyword(Kw::kGroup)) {
        Advance();
        if (!AcceptKeyword(Kw::kBy)) {
          Unexpected("BY after GROUP");
          return s;
        }
        do {
          s->group_by.push_back(ParseExpr());
        } while (!failed_ && Accept(Tok::kComma));
      } else if (s->order_by.empty() && AtKeyword(Kw::kOrder)) {
        Advance();
        if (!AcceptKeyword(Kw::kBy)) {
          Unexpected("BY after ORDER");
          return s;
        }
        do {
          OrderKey k;
          k.expr = ParseExpr();
          if (AcceptKeyword(Kw::kDesc)) k.desc = true;
          s->order_by.push_back(std::move(k));
        } while (!failed_ && Accept(Tok::kComma));
      }
    }
    if (failed_) return s;
    if (AcceptKeyword(Kw::kLimit)) {
      if (tok_.kind != Tok::kInt) {
        Unexpected("a number after LIMIT");
        return s;
      }
      Expr n = ParseInt(false, tok_.begin);
      if (failed_) return s;
      s->limit = n.value.get<int64_t>();
    }
    if (tok_.kind != Tok::kEnd && !AtKeyword(Kw::kSelect) && !AtKeyword(Kw::kLet) && !AtKeyword(Kw::kExplain) &&
        tok_.kind != Tok::kRBrace)
      Unexpected("end of query");
    // Aliases and output slots (hashed only for many columns).
    const bool hashed = s->columns.size() > Select::kLinearColumns;
    std::unordered_map<std::string_view, size_t> slot_of;
    for (size_t i = 0; i < s->columns.size(); ++i) {
      const std::string& name = s->columns[i].name;
      if (hashed) s->aliases[name].push_back(i);
      size_t slot = s->slot_name.size();
      if (hashed) {
        auto [it, fresh] = slot_of.emplace(name, slot);
        slot = it->second;
      } else {
        for (size_t k = 0; k < s->slot_name.size(); ++k)
          if (s->slot_name[k] == name) slot = k;
      }
      if (slot == s->slot_name.size()) {
        s->slot_name.push_back(name);
        s->slot_column.push_back(i);
      } else {
        s->slot_column[slot] = i;
      }
    }
    return s;
  }

  void ParseColumns(Select& s) {
    do {
      if (AtKeyword(Kw::kFrom)) return;  // a trailing comma before FROM
      Column col;
      col.expr = ParseExpr();
      if (failed_) return;
      if (AcceptKeyword(Kw::kAs)) {
        if (!AtName()) return Unexpected("a column name after AS");
        col.name = tok_.text;
        col.aliased = true;
        Advance();
      } else {
        col.name = CanonicalText(col.expr);
      }
      s.columns.push_back(std::move(col));
    } while (Accept(Tok::kComma));
  }

  void ParseSource(Source& src) {
    if (!AtName()) return Unexpected("a plugin name");
    size_t begin = tok_.begin;
    src.name = tok_.text;
    Advance();
    while (tok_.kind == Tok::kDot) {  // Artifact.A.B: a dotted name
      Advance();
      if (tok_.kind != Tok::kIdent) return Unexpected("a name after '.'");
      src.name += "." + tok_.text;
      Advance();
    }
    // A name nothing knows yet is resolved when the query runs: a LET bound
    // by then, else no rows and "Symbol ... not found" in the log.
    if (lets_.count(src.name)) {
      src.kind = Source::Kind::kLet;
    } else if ((src.builtin = FindBuiltinPlugin(src.name))) {
      src.kind = Source::Kind::kBuiltin;
    } else if (registry_.HasPlugin(src.name)) {
      src.kind = Source::Kind::kPlugin;
    } else {
      src.kind = Source::Kind::kUnknown;
    }
    if (tok_.kind != Tok::kLParen) {
      if (src.kind != Source::Kind::kLet && src.kind != Source::Kind::kUnknown) Unexpected("'(' after the plugin name");
      return;
    }
    src.call = true;
    Advance();
    ParseArgs(src.arg_names, src.args, src.spread, Tok::kRParen);
    if (failed_) return;
    if (src.kind == Source::Kind::kBuiltin && !src.spread)
      CheckArgs(src.name, src.builtin->args, src.builtin->free_form, src.arg_names, begin);
  }

  // name=expr, ... up to `close` (already past the opening parenthesis).
  void ParseArgs(std::vector<std::string>& names, std::vector<Expr>& exprs, bool& spread, Tok close) {
    if (Accept(close)) return;
    do {
      if (tok_.kind != Tok::kIdent) return Unexpected("an argument name (arguments are written name=value)");
      std::string name = tok_.text;
      if (name == "**") spread = true;
      Advance();
      if (!Expect(Tok::kAssign, "'=' after the argument name")) return;
      Expr value = ParseExpr();
      if (failed_) return;
      names.push_back(std::move(name));
      exprs.push_back(std::move(value));
    } while (Accept(Tok::kComma));
    Expect(close, "')' or ','");
  }

  void CheckArgs(const std::string& what, const std::vector<std::string_view>& known, bool free_form,
                 const std::vector<std::string>& names, size_t at) {
    // Duplicates: looked through for a few arguments, hashed for many.
    std::unordered_set<std::string_view> seen;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& n = names[i];
      bool dup = false;
      if (names.size() <= 8) {
        for (size_t k = 0; k < i && !dup; ++k) dup = names[k] == n;
      } else {
        dup = !seen.insert(n).second;
      }
      if (dup) return Fail(at, what + ": duplicate argument '" + n + "'");
      if (free_form) continue;
      bool ok = false;
      for (auto k : known) ok = ok || k == n;
      if (!ok) return Fail(at, what + ": unknown argument '" + n + "'");
    }
  }

  // ---- expressions, by binding power, loosest first:
  //   1 OR ||   2 AND &&   3 NOT (prefix)   4 = != < <= > >= =~ IN
  //   5 + -     6 * /      7 - (prefix)     8 . [] () and primaries
  Expr ParseExpr() {
    Nest nest(*this);
    if (failed_) return {};
    return ParseBinary(1);
  }

  struct Infix {
    int prec = 0;
    Expr::Kind kind = Expr::Kind::kLiteral;
    CompareOp op = CompareOp::kEq;
    ArithOp arith = ArithOp::kAdd;
  };

  Infix InfixAt() const {
    using K = Expr::Kind;
    switch (tok_.kind) {
      case Tok::kOrOr:
        return {1, K::kValueOr};
      case Tok::kAndAnd:
        return {2, K::kValueAnd};
      case Tok::kAssign:
        return {4, K::kCompare, CompareOp::kEq};
      case Tok::kNe:
        return {4, K::kCompare, CompareOp::kNe};
      case Tok::kLt:
        return {4, K::kCompare, CompareOp::kLt};
      case Tok::kLe:
        return {4, K::kCompare, CompareOp::kLe};
      case Tok::kGt:
        return {4, K::kCompare, CompareOp::kGt};
      case Tok::kGe:
        return {4, K::kCompare, CompareOp::kGe};
      case Tok::kMatch:
        return {4, K::kMatch};
      case Tok::kPlus:
        return {5, K::kArith, CompareOp::kEq, ArithOp::kAdd};
      case Tok::kMinus:
        return {5, K::kArith, CompareOp::kEq, ArithOp::kSub};
      case Tok::kStar:
        return {6, K::kArith, CompareOp::kEq, ArithOp::kMul};
      case Tok::kSlash:
        return {6, K::kArith, CompareOp::kEq, ArithOp::kDiv};
      case Tok::kIdent:
        if (tok_.kw == Kw::kOr) return {1, K::kOr};
        if (tok_.kw == Kw::kAnd) return {2, K::kAnd};
        if (tok_.kw == Kw::kIn) return {4, K::kIn};
        return {};
      default:
        return {};
    }
  }

  static int ArithLevel(ArithOp op) { return op == ArithOp::kAdd || op == ArithOp::kSub ? 5 : 6; }

  // Operators of at least `min_prec`, from the left. A chain of one
  // operator (or of one arithmetic level) is one flat node, so a long
  // chain is no deeper than a short one; comparisons do not chain.
  Expr ParseBinary(int min_prec) {
    Expr left = ParsePrefix(min_prec);
    int wraps = 0;
    bool compared = false;
    for (;;) {
      if (failed_) return left;  // failed
      Infix in = InfixAt();
      if (in.prec == 0 || in.prec < min_prec) return left;
      if (in.prec == 4 && compared) return left;  // the caller reports the second comparison
      size_t op_pos = tok_.begin;
      Advance();
      Expr right = ParseBinary(in.prec + 1);
      if (failed_) return left;  // failed
      if (in.prec != 4 && left.kind == in.kind &&
          (in.kind != Expr::Kind::kArith || ArithLevel(left.ops()[0]) == in.prec)) {
        if (in.kind == Expr::Kind::kArith) left.x().ops.push_back(in.arith);
        left.children.push_back(std::move(right));
        continue;
      }
      // Each change of operator wraps the chain so far: that nests.
      if (++wraps + depth_ > kMaxDepth) {
        Fail(op_pos, "nesting deeper than " + std::to_string(kMaxDepth));
        return left;  // failed
      }
      Expr e;
      e.kind = in.kind;
      e.op = in.op;
      e.begin = left.begin;
      if (in.kind == Expr::Kind::kArith) e.x().ops.push_back(in.arith);
      if (in.kind == Expr::Kind::kMatch && right.kind == Expr::Kind::kLiteral && !CompilePattern(e, right, op_pos))
        return left;  // failed
      compared = in.prec == 4;
      e.children.reserve(2);
      e.children.push_back(std::move(left));
      e.children.push_back(std::move(right));
      left = std::move(e);
    }
  }

  // A literal pattern of =~ is compiled once per distinct text.
  bool CompilePattern(Expr& e, const Expr& right, size_t op_pos) {
    if (!right.value.is_string()) {
      Fail(op_pos, "=~ needs a string pattern");
      return false;
    }
    const std::string& pattern = right.value.get_ref<const std::string&>();
    auto known = patterns_.find(pattern);
    if (known != patterns_.end()) {
      e.x().regex = known->second;
      return true;
    }
    if (patterns_.size() >= kMaxPatterns) {
      Fail(op_pos, "more than " + std::to_string(kMaxPatterns) + " regular expressions");
      return false;
    }
    auto re = CompileMatch(pattern);
    if (!re.ok()) {
      Fail(op_pos, re.error().message());
      return false;
    }
    e.x().regex = std::move(re).value();
    patterns_.emplace(pattern, e.x().regex);
    return true;
  }

  // NOT binds looser than the comparisons (NOT a = b negates a = b) and
  // may only open an operand of OR or AND.
  Expr ParsePrefix(int min_prec) {
    if (min_prec <= 3 && AtKeyword(Kw::kNot)) return ParseNot();
    return ParseUnary();
  }

  Expr ParseNot() {
    Nest nest(*this);
    size_t begin = tok_.begin;
    Advance();
    if (failed_) return {};
    Expr e;
    e.kind = Expr::Kind::kNot;
    e.begin = begin;
    e.children.push_back(AtKeyword(Kw::kNot) ? ParseNot() : ParseBinary(4));
    return e;
  }

  Expr ParseUnary() {
    if (tok_.kind != Tok::kMinus) return ParsePostfix();
    Nest nest(*this);
    size_t begin = tok_.begin;
    Advance();
    if (failed_) return {};
    if (tok_.kind == Tok::kInt) return ParseInt(true, begin);
    if (tok_.kind == Tok::kFloat) {
      Expr f = ParseFloat(begin);
      if (!failed_) f.value = -f.value.get<double>();
      return f;
    }
    Expr e;
    e.kind = Expr::Kind::kNeg;
    e.begin = begin;
    e.children.push_back(ParseUnary());
    return e;
  }

  Expr ParsePostfix() {
    Expr e = ParsePrimary();
    int nested = 0;
    for (;;) {
      if (failed_) return e;  // failed: the caller looks at failed_ only
      if (tok_.kind == Tok::kDot) {
        if (++nested + depth_ > kMaxDepth) {
          Fail(tok_.begin, "nesting deeper than " + std::to_string(kMaxDepth));
          return e;  // failed: the caller looks at failed_ only
        }
        Advance();
        if (tok_.kind != Tok::kIdent) {
          Unexpected("a member name after '.'");
          return e;  // failed: the caller looks at failed_ only
        }
        Expr m;
        m.kind = Expr::Kind::kMember;
        m.begin = e.begin;
        m.name = tok_.text;
        Advance();
        m.children.push_back(std::move(e));
        e = std::move(m);
        continue;
      }
      if (tok_.kind == Tok::kLBracket) {
        if (++nested + depth_ > kMaxDepth) {
          Fail(tok_.begin, "nesting deeper than " + std::to_string(kMaxDepth));
          return e;  // failed: the caller looks at failed_ only
        }
        Advance();
        Expr x;
        x.begin = e.begin;
        x.children.push_back(std::move(e));
        auto bound = [&]() {
          if (tok_.kind == Tok::kColon || tok_.kind == Tok::kRBracket) {
            Expr none;
            none.absent = true;
            return none;
          }
          return ParseExpr();
        };
        Expr first = bound();
        if (failed_) return e;  // failed: the caller looks at failed_ only
        if (Accept(Tok::kColon)) {
          x.kind = Expr::Kind::kSlice;
          x.children.push_back(std::move(first));
          x.children.push_back(bound());
        } else {
          if (first.absent) {
            Unexpected("an index");
            return e;  // failed: the caller looks at failed_ only
          }
          x.kind = Expr::Kind::kIndex;
          x.children.push_back(std::move(first));
        }
        if (!Expect(Tok::kRBracket, "']'")) return e;  // failed: the caller looks at failed_ only
        e = std::move(x);
        continue;
      }
      return e;
    }
  }

  Expr Literal(Value v, size_t begin) {
    Expr e;
    e.kind = Expr::Kind::kLiteral;
    e.value = std::move(v);
    e.begin = begin;
    return e;
  }

  Expr ParseInt(bool negative, size_t begin) {
    const std::string& digits = tok_.text;
    uint64_t mag = 0;
    constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    bool hex = digits.size() > 2 && (digits[1] == 'x' || digits[1] == 'X');
    for (size_t i = hex ? 2 : 0; i < digits.size(); ++i) {
      char c = digits[i];
      uint64_t d = Digit(c) ? static_cast<uint64_t>(c - '0')
                            : static_cast<uint64_t>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
      uint64_t base = hex ? 16 : 10;
      if (mag > (kLimit + 1 - d) / base) {
        Fail(begin, "integer out of range");
        return {};
      }
      mag = mag * base + d;
    }
    if (mag > kLimit + (negative ? 1 : 0)) {
      Fail(begin, "integer out of range");
      return {};
    }
    Advance();
    int64_t v = negative ? (mag == kLimit + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag))
                         : static_cast<int64_t>(mag);
    return Literal(Value(v), begin);
  }

  Expr ParseFloat(size_t begin) {
    double d = std::strtod(tok_.text.c_str(), nullptr);
    Advance();
    return Literal(Value(d), begin);
  }

  Expr ParsePrimary() {
    size_t begin = tok_.begin;
    switch (tok_.kind) {
      case Tok::kLParen: {
        Nest nest(*this);
        Advance();
        if (Accept(Tok::kRParen)) return ListBuilder().Finish(*this, begin);
        Expr inner = ParseExpr();
        if (failed_) return {};
        if (Accept(Tok::kRParen)) return inner;
        if (!Expect(Tok::kComma, "')' or ','")) return {};
        ListBuilder items;
        items.Add(std::move(inner));
        while (!Accept(Tok::kRParen)) {
          items.Add(ParseExpr());
          if (failed_) return {};
          if (Accept(Tok::kRParen)) break;
          if (!Expect(Tok::kComma, "')' or ','")) return {};
        }
        return items.Finish(*this, begin);
      }
      case Tok::kLBracket: {
        Nest nest(*this);
        Advance();
        if (failed_) return {};
        ListBuilder items;
        while (!Accept(Tok::kRBracket)) {
          items.Add(ParseExpr());
          if (failed_) return {};
          if (Accept(Tok::kRBracket)) break;
          if (!Expect(Tok::kComma, "']' or ','")) return {};
        }
        return items.Finish(*this, begin);
      }
      case Tok::kLBrace: {
        // One level: the SELECT inside counts it.
        Advance();
        if (failed_) return {};
        if (!AtKeyword(Kw::kSelect) && !AtKeyword(Kw::kExplain)) {
          Unexpected("SELECT after '{'");
          return {};
        }
        Expr e;
        e.kind = Expr::Kind::kSubquery;
        e.begin = begin;
        e.x().select = ParseSelect();
        if (failed_) return {};
        if (!Expect(Tok::kRBrace, "'}'")) return {};
        return e;
      }
      case Tok::kInt:
        return ParseInt(false, begin);
      case Tok::kFloat:
        return ParseFloat(begin);
      case Tok::kString: {
        Expr e = Literal(Value(std::move(tok_.text)), begin);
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

  // A constant as a node: a list or dict() node for containers (printed as
  // written), a literal otherwise.
  static Expr ConstantExpr(Value v, size_t begin) {
    Expr e;
    e.begin = begin;
    if (v.is_array() || v.is_object()) {
      e.kind = v.is_array() ? Expr::Kind::kList : Expr::Kind::kCall;
      if (v.is_object()) {
        e.name = "dict";
        e.function = FindBuiltinFunction("dict");
      }
      e.folded = true;
    }
    e.value = std::move(v);
    return e;
  }

  // The elements of a list as they are parsed: while they are constants
  // only their values are kept (a long constant list holds no nodes), and
  // the first element that is not turns them into nodes.
  struct ListBuilder {
    Value values = Value::array();
    std::vector<Expr> items;
    bool constant = true;

    void Add(Expr e) {
      if (constant && IsConstant(e)) {
        values.push_back(std::move(e.value));
        return;
      }
      if (constant) {
        constant = false;
        items.reserve(values.size() + 1);
        for (auto& v : values) items.push_back(ConstantExpr(std::move(v), e.begin));
        values = Value::array();
      }
      items.push_back(std::move(e));
    }
    Expr Finish(Parser& p, size_t begin) {
      if (!constant) return p.ListOf(std::move(items), begin);
      Expr list;
      list.kind = Expr::Kind::kList;
      list.begin = begin;
      list.value = std::move(values);
      list.folded = true;
      p.IndexConstant(list);
      return list;
    }
  };

  // A list, folded into a constant when all its elements are constants.
  Expr ListOf(std::vector<Expr> items, size_t begin) {
    Expr list;
    list.kind = Expr::Kind::kList;
    list.begin = begin;
    list.children = std::move(items);
    FoldList(list);
    return list;
  }

  static bool IsConstant(const Expr& e) {
    return e.kind == Expr::Kind::kLiteral || ((e.kind == Expr::Kind::kList || e.kind == Expr::Kind::kCall) && e.folded);
  }

  void FoldList(Expr& list) {
    for (const auto& c : list.children)
      if (!IsConstant(c)) return;
    Value v = Value::array();
    v.get_ref<Value::array_t&>().reserve(list.children.size());
    for (auto& c : list.children) v.push_back(std::move(c.value));
    // The value is the whole node now (Format prints it as a list).
    list.children.clear();
    list.children.shrink_to_fit();
    list.value = std::move(v);
    list.folded = true;
    IndexConstant(list);
  }

  // A constant list or dict gets a hashed index once it is large.
  void IndexConstant(Expr& e) {
    if (!IsConstant(e) || e.index()) return;
    if ((e.value.is_array() || e.value.is_object()) && e.value.size() >= ValueIndex::kMinEntries)
      e.x().index = std::make_shared<const ValueIndex>(e.value);
  }

  Expr ParseName() {
    size_t begin = tok_.begin;
    if (AcceptKeyword(Kw::kTrue)) return Literal(Value(true), begin);
    if (AcceptKeyword(Kw::kFalse)) return Literal(Value(false), begin);
    if (AcceptKeyword(Kw::kNull)) return Literal(Value(nullptr), begin);
    if (!AtName()) {
      Unexpected("a value");
      return {};
    }
    std::string name = tok_.text;
    Advance();
    if (tok_.kind != Tok::kLParen) {
      Expr e;
      e.kind = Expr::Kind::kIdent;
      e.begin = begin;
      e.name = std::move(name);
      return e;
    }
    Expr call;
    call.kind = Expr::Kind::kCall;
    call.begin = begin;
    call.name = name;
    // Neither a LET nor a built-in: the name is resolved when the call is
    // evaluated (a LET bound by then, else null and "Symbol ... not found").
    bool is_let = lets_.count(name) > 0 || (is_let_ && (*is_let_)(name));
    if (!is_let) call.function = FindBuiltinFunction(name);
    Advance();
    if (failed_) return {};
    if (call.function && name == "dict") {
      ParseDictArgs(call);
      return call;
    }
    ParseArgs(call.x().arg_names, call.children, call.spread, Tok::kRParen);
    if (failed_) return {};
    if (call.function && !call.spread)
      CheckArgs(name, call.function->args, call.function->free_form, call.arg_names(), begin);
    return call;
  }

  // dict(...) arguments: while they are constants only the dict being
  // built is kept (a dict of many constant keys holds no nodes), and the
  // first argument that is not (or a spread) turns them into nodes. Names
  // are checked for duplicates with a hash set.
  void ParseDictArgs(Expr& call) {
    Value obj = Value::object();
    bool constant = true;
    auto& names = call.x().arg_names;
    if (!Accept(Tok::kRParen)) {
      do {
        if (tok_.kind != Tok::kIdent) return Unexpected("an argument name (arguments are written name=value)");
        std::string name = tok_.text;
        Advance();
        if (!Expect(Tok::kAssign, "'=' after the argument name")) return;
        Expr value = ParseExpr();
        if (failed_) return;
        if (name == "**") call.spread = true;
        if (constant && !call.spread && IsConstant(value)) {
          AppendMember(obj, std::move(name), std::move(value.value));
          continue;
        }
        if (constant) {
          constant = false;
          for (auto& m : MembersOf(obj)) {
            names.push_back(m.first);
            call.children.push_back(ConstantExpr(std::move(m.second), value.begin));
          }
          obj = Value::object();
        }
        names.push_back(std::move(name));
        call.children.push_back(std::move(value));
      } while (Accept(Tok::kComma));
      if (!Expect(Tok::kRParen, "')' or ','")) return;
    }
    if (!constant) {
      if (!call.spread) CheckArgs("dict", {}, true, names, call.begin);
      return;
    }
    std::unordered_set<std::string_view> seen;
    seen.reserve(obj.size());
    for (const auto& m : MembersOf(obj))
      if (!seen.insert(m.first).second) return Fail(call.begin, "dict: duplicate argument '" + m.first + "'");
    call.value = std::move(obj);
    call.folded = true;
    IndexConstant(call);
  }

  std::string_view text_;
  const Registry& registry_;
  const runtime::Context& ctx_;
  const std::function<bool(const std::string&)>* is_let_ = nullptr;
  size_t pos_ = 0;
  uint64_t tokens_ = 0;
  Token tok_;
  int depth_ = 0;
  std::unordered_map<std::string, LetName> lets_;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> patterns_;  // literal patterns, compiled once
  bool failed_ = false;
  size_t err_pos_ = 0;
  std::string err_msg_;
};

// ---- canonical text

std::string Dump(const Value& v) {
  if (IsTimestamp(v)) return "<" + FormatTimestamp(GetTimestamp(v)) + ">";
  return ToJSON(v);
}

void FormatTo(const Expr& e, std::string& out);

void FormatSelectTo(const Select& s, std::string& out) {
  out += "(select";
  if (s.explain) out += " explain";
  if (s.star) out += " *";
  for (const auto& c : s.columns) {
    out += " (as " + c.name + ' ';
    FormatTo(c.expr, out);
    out += ')';
  }
  out += " (from " + s.source.name;
  for (size_t i = 0; i < s.source.args.size(); ++i) {
    out += " (" + s.source.arg_names[i] + ' ';
    FormatTo(s.source.args[i], out);
    out += ')';
  }
  out += ')';
  if (s.where) {
    out += " (where ";
    FormatTo(*s.where, out);
    out += ')';
  }
  if (!s.group_by.empty()) {
    out += " (group-by";
    for (const auto& g : s.group_by) {
      out += ' ';
      FormatTo(g, out);
    }
    out += ')';
  }
  if (!s.order_by.empty()) {
    out += " (order-by";
    for (const auto& k : s.order_by) {
      out += ' ';
      FormatTo(k.expr, out);
      if (k.desc) out += " desc";
    }
    out += ')';
  }
  if (s.limit) out += " (limit " + std::to_string(*s.limit) + ')';
  out += ')';
}

// A folded constant, printed as the list or dict() it was written as.
void FormatConstant(const Value& v, std::string& out) {
  if (v.is_array()) {
    out += "(list";
    for (const auto& x : v) {
      out += ' ';
      FormatConstant(x, out);
    }
    out += ')';
  } else if (v.is_object()) {
    out += "(dict";
    for (auto it = v.begin(); it != v.end(); ++it) {
      out += " (" + it.key() + ' ';
      FormatConstant(*it, out);
      out += ')';
    }
    out += ')';
  } else {
    out += Dump(v);
  }
}

void FormatTo(const Expr& e, std::string& out) {
  if (e.folded) return FormatConstant(e.value, out);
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
      out += e.absent ? "_" : Dump(e.value);
      return;
    case Expr::Kind::kIdent:
      out += e.name;
      return;
    case Expr::Kind::kList:
      return children("list");
    case Expr::Kind::kCall:
      out += '(' + e.name;
      for (size_t i = 0; i < e.children.size(); ++i) {
        out += " (" + e.arg_names()[i] + ' ';
        FormatTo(e.children[i], out);
        out += ')';
      }
      out += ')';
      return;
    case Expr::Kind::kSubquery:
      out += '{';
      FormatSelectTo(*e.select(), out);
      out += '}';
      return;
    case Expr::Kind::kMember:
      out += "(. ";
      FormatTo(e.children[0], out);
      out += ' ' + e.name + ')';
      return;
    case Expr::Kind::kIndex:
      return children("[]");
    case Expr::Kind::kSlice:
      return children("[:]");
    case Expr::Kind::kNot:
      return children("not");
    case Expr::Kind::kNeg:
      return children("neg");
    case Expr::Kind::kAnd:
      return children("and");
    case Expr::Kind::kOr:
      return children("or");
    case Expr::Kind::kValueAnd:
      return children("&&");
    case Expr::Kind::kValueOr:
      return children("||");
    case Expr::Kind::kCompare:
      return children(CompareText(e.op));
    case Expr::Kind::kMatch:
      return children("=~");
    case Expr::Kind::kIn:
      return children("in");
    case Expr::Kind::kArith:
      out += "(arith ";
      FormatTo(e.children[0], out);
      for (size_t i = 1; i < e.children.size(); ++i) {
        out += ' ';
        out += ArithText(e.ops()[i - 1]);
        out += ' ';
        FormatTo(e.children[i], out);
      }
      out += ')';
      return;
  }
}

// ---- the text as the language writes it

// A name as the lexer reads it back: bare when it has the shape of one
// (and is no keyword where keywords are not names), else in back-ticks.
void NameTo(std::string_view n, bool keyword_ok, std::string& out) {
  bool plain = !n.empty() && IdentStart(n[0]);
  for (size_t i = 1; plain && i < n.size(); ++i)
    plain = IdentChar(n[i]) || (n[i] == '-' && i + 1 < n.size() && IdentChar(n[i + 1]));
  if (plain && (keyword_ok || ClassifyKeyword(n) == Kw::kNone)) {
    out += n;
    return;
  }
  out += '`';
  out += n;
  out += '`';
}

// How tightly an expression binds (as the parser's levels): an operand
// that binds looser than its place allows is parenthesised.
int BindLevel(const Expr& e) {
  if (e.folded) return 8;
  switch (e.kind) {
    case Expr::Kind::kOr:
    case Expr::Kind::kValueOr:
      return 1;
    case Expr::Kind::kAnd:
    case Expr::Kind::kValueAnd:
      return 2;
    case Expr::Kind::kNot:
      return 3;
    case Expr::Kind::kCompare:
    case Expr::Kind::kMatch:
    case Expr::Kind::kIn:
      return 4;
    case Expr::Kind::kArith:
      return e.ops()[0] == ArithOp::kAdd || e.ops()[0] == ArithOp::kSub ? 5 : 6;
    case Expr::Kind::kNeg:
      return 7;
    case Expr::Kind::kLiteral:
      // A negative number is written with its sign, as a unary minus.
      if (e.value.is_number_integer() && !e.value.is_number_unsigned()) return e.value.get<int64_t>() < 0 ? 7 : 8;
      if (e.value.is_number_float()) return std::signbit(e.value.get<double>()) ? 7 : 8;
      return 8;
    default:
      return 8;
  }
}

void ValueText(const Value& v, std::string& out) {
  if (v.is_null()) {
    out += "NULL";
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "TRUE" : "FALSE";
  } else if (v.is_string()) {
    json::AppendQuoted(out, v.get_ref<const std::string&>());
  } else if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    out += v.get<double>() < 0 ? "-1e999" : "1e999";  // what reads back as infinity
  } else if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      ValueText(v[i], out);
    }
    out += ']';
  } else if (v.is_object()) {
    out += "dict(";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      NameTo(it.key(), true, out);
      out += '=';
      ValueText(*it, out);
    }
    out += ')';
  } else {
    out += Dump(v);
  }
}

void TextTo(const Expr& e, std::string& out);

// `e` in a place that takes expressions binding at least at `level`.
void OperandTo(const Expr& e, int level, std::string& out) {
  if (BindLevel(e) >= level) return TextTo(e, out);
  out += '(';
  TextTo(e, out);
  out += ')';
}

// The base of a.b, a[i] and a[i:j]: a number before '.' would read as a
// malformed number.
void PostfixBaseTo(const Expr& e, std::string& out) {
  if (e.kind == Expr::Kind::kLiteral && e.value.is_number()) {
    out += '(';
    TextTo(e, out);
    out += ')';
    return;
  }
  OperandTo(e, 8, out);
}

void ArgsTo(const std::vector<std::string>& names, const std::vector<Expr>& args, std::string& out) {
  out += '(';
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    NameTo(names[i], true, out);
    out += '=';
    TextTo(args[i], out);
  }
  out += ')';
}

void SelectTextTo(const Select& s, std::string& out) {
  out += s.explain ? "EXPLAIN SELECT " : "SELECT ";
  if (s.star) out += '*';
  for (size_t i = 0; i < s.columns.size(); ++i) {
    const Column& c = s.columns[i];
    if (i || s.star) out += ", ";
    // An unaliased column's name is this very text, printed when it was
    // parsed: copied, so that nested subqueries are not printed again per
    // level.
    if (!c.aliased) {
      out += c.name;
      continue;
    }
    TextTo(c.expr, out);
    out += " AS ";
    NameTo(c.name, false, out);
  }
  out += " FROM ";
  // A dotted source name (Artifact.A.B) is written part by part.
  std::string_view name = s.source.name;
  for (size_t start = 0;;) {
    size_t dot = name.find('.', start);
    NameTo(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start), start > 0, out);
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  if (s.source.call) ArgsTo(s.source.arg_names, s.source.args, out);
  if (s.where) {
    out += " WHERE ";
    TextTo(*s.where, out);
  }
  for (size_t i = 0; i < s.group_by.size(); ++i) {
    out += i ? ", " : " GROUP BY ";
    TextTo(s.group_by[i], out);
  }
  for (size_t i = 0; i < s.order_by.size(); ++i) {
    out += i ? ", " : " ORDER BY ";
    TextTo(s.order_by[i].expr, out);
    if (s.order_by[i].desc) out += " DESC";
  }
  if (s.limit) out += " LIMIT " + std::to_string(*s.limit);
}

void TextTo(const Expr& e, std::string& out) {
  if (e.folded) return ValueText(e.value, out);
  const int level = BindLevel(e);
  // A chain from the left: the first operand may bind as loosely as the
  // chain, the others must bind tighter.
  auto chain = [&](const char* op) {
    for (size_t i = 0; i < e.children.size(); ++i) {
      if (i) out += op;
      OperandTo(e.children[i], i ? level + 1 : level, out);
    }
  };
  // Comparisons do not chain: both sides bind tighter.
  auto compare = [&](const char* op) {
    OperandTo(e.children[0], 5, out);
    out += op;
    OperandTo(e.children[1], 5, out);
  };
  switch (e.kind) {
    case Expr::Kind::kLiteral:
      if (!e.absent) ValueText(e.value, out);
      return;
    case Expr::Kind::kIdent:
      return NameTo(e.name, false, out);
    case Expr::Kind::kList:
      out += '[';
      for (size_t i = 0; i < e.children.size(); ++i) {
        if (i) out += ", ";
        TextTo(e.children[i], out);
      }
      out += ']';
      return;
    case Expr::Kind::kCall:
      NameTo(e.name, false, out);
      return ArgsTo(e.arg_names(), e.children, out);
    case Expr::Kind::kSubquery:
      out += '{';
      SelectTextTo(*e.select(), out);
      out += '}';
      return;
    case Expr::Kind::kMember:
      PostfixBaseTo(e.children[0], out);
      out += '.';
      return NameTo(e.name, true, out);
    case Expr::Kind::kIndex:
      PostfixBaseTo(e.children[0], out);
      out += '[';
      TextTo(e.children[1], out);
      out += ']';
      return;
    case Expr::Kind::kSlice:
      PostfixBaseTo(e.children[0], out);
      out += '[';
      TextTo(e.children[1], out);
      out += ':';
      TextTo(e.children[2], out);
      out += ']';
      return;
    case Expr::Kind::kNot:
      out += "NOT ";
      return OperandTo(e.children[0], 3, out);
    case Expr::Kind::kNeg:
      // "--" would start a comment: a signed operand is parenthesised.
      out += '-';
      return OperandTo(e.children[0], 8, out);
    case Expr::Kind::kAnd:
      return chain(" AND ");
    case Expr::Kind::kOr:
      return chain(" OR ");
    case Expr::Kind::kValueAnd:
      return chain(" && ");
    case Expr::Kind::kValueOr:
      return chain(" || ");
    case Expr::Kind::kCompare: {
      std::string op = std::string(" ") + CompareText(e.op) + " ";
      return compare(op.c_str());
    }
    case Expr::Kind::kMatch:
      return compare(" =~ ");
    case Expr::Kind::kIn:
      return compare(" IN ");
    case Expr::Kind::kArith:
      OperandTo(e.children[0], level, out);
      for (size_t i = 1; i < e.children.size(); ++i) {
        out += ' ';
        out += ArithText(e.ops()[i - 1]);
        out += ' ';
        OperandTo(e.children[i], level + 1, out);
      }
      return;
  }
}

}  // namespace

runtime::Result<std::shared_ptr<const Query>> Parse(std::string_view text, const Registry& registry,
                                                    const runtime::Context& ctx) {
  return Parser(text, registry, ctx).Run();
}

runtime::Result<std::shared_ptr<const Lambda>> ParseLambda(std::string_view text, const Registry& registry,
                                                           const std::function<bool(const std::string&)>& is_let) {
  if (text.size() > kMaxQueryBytes) return runtime::Error::New("lambda text too long");
  runtime::Context none;
  return Parser(text, registry, none).RunLambda(is_let);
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

std::string CanonicalText(const Expr& e) {
  std::string out;
  TextTo(e, out);
  return out;
}

std::string Format(const Select& s) {
  std::string out;
  FormatSelectTo(s, out);
  return out;
}

std::string Format(const Query& q) {
  std::string out;
  for (const auto& st : q.statements) {
    if (!out.empty()) out += ' ';
    if (st.let) {
      const Let& l = *st.let;
      out += "(let " + l.name;
      if (l.has_params) {
        out += " (";
        for (size_t i = 0; i < l.params.size(); ++i) out += (i ? " " : "") + l.params[i];
        out += ')';
      }
      out += l.materialise ? " <= " : " = ";
      if (l.select)
        FormatSelectTo(*l.select, out);
      else
        FormatTo(l.expr, out);
      out += ')';
    } else {
      FormatSelectTo(*st.select, out);
    }
  }
  return out;
}

}  // namespace vql
