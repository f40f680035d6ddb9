#include "sql/parser.h"

#include "sql/tokenizer.h"

namespace quelm::sql {

namespace {

using TK = Token::Kind;
using PK = SqlPredicate::Kind;

std::unexpected<DbError> query_fault(std::string msg) { return fail(DbError::query(std::move(msg))); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<PK> comparison_kind(TK op) {
  switch (op) {
    case TK::Eq: return PK::Eq;
    case TK::Lt: return PK::Lt;
    case TK::Le: return PK::Lte;
    case TK::Gt: return PK::Gt;
    case TK::Ge: return PK::Gte;
    default: return std::nullopt;
  }
}

// The parser state: the tokens, the position of the next one, and the number
// of placeholders met so far, which numbers the next one.
struct P {
  const std::vector<Token>& tokens;
  size_t pos = 0;
  uint64_t params = 0;
  size_t nesting = 0;  // parentheses open around the current operand

  const Token* peek() const { return pos < tokens.size() ? &tokens[pos] : nullptr; }
  bool next_is(TK kind) const { return peek() && peek()->kind == kind; }
  bool next_is_kw(std::string_view keyword) const {
    return next_is(TK::Ident) && equals_ignoring_ascii_case(peek()->text, keyword);
  }

  // The next token, advancing past it; at the end nothing, staying there.
  const Token* bump() { return pos < tokens.size() ? &tokens[pos++] : nullptr; }

  // Takes the next token even when it is not the keyword.
  Status expect_ident_kw(std::string_view keyword) {
    const Token* t = bump();
    if (!t || t->kind != TK::Ident || !equals_ignoring_ascii_case(t->text, keyword)) {
      return query_fault(concat("expected keyword ", quote_text(keyword)));
    }
    return {};
  }

  Result<std::string> take_ident() {
    const Token* t = bump();
    if (!t || t->kind != TK::Ident) return query_fault("expected identifier");
    return std::string(t->text);
  }

  Result<FieldPath> take_path() {
    std::vector<std::string> segments;
    segments.push_back(QUELM_TRY(take_ident()));
    while (next_is(TK::Dot)) {
      bump();
      segments.push_back(QUELM_TRY(take_ident()));
    }
    return FieldPath::create(std::move(segments));
  }

  Result<SqlPredicate> parse_or() { return parse_joined("or", PK::Or, &P::parse_and); }
  Result<SqlPredicate> parse_and() { return parse_joined("and", PK::And, &P::parse_primary); }

  // Operands joined by `keyword`: one alone is itself, more become one group.
  Result<SqlPredicate> parse_joined(std::string_view keyword, PK group, Result<SqlPredicate> (P::*operand)()) {
    std::vector<SqlPredicate> members;
    members.push_back(QUELM_TRY((this->*operand)()));
    while (next_is_kw(keyword)) {
      bump();
      members.push_back(QUELM_TRY((this->*operand)()));
    }
    if (members.size() == 1) return std::move(members.front());
    return SqlPredicate::group(group, std::move(members));
  }

  Result<SqlPredicate> parse_primary() {
    if (next_is(TK::Ident)) {
      FieldPath path = QUELM_TRY(take_path());
      const Token* op = bump();
      if (!op) return query_fault("expected comparison operator");
      const Token* placeholder = bump();
      if (!placeholder || placeholder->kind != TK::Question) return query_fault("expected parameter '?'");
      const uint64_t param = params++;
      const auto kind = comparison_kind(op->kind);
      if (!kind) return query_fault("expected one of '=', '<', '<=', '>', '>='");
      return SqlPredicate::compare(*kind, std::move(path), param);
    }
    if (next_is(TK::LParen)) {
      if (nesting == MAX_FILTER_NESTING) return query_fault("parentheses nested too deeply");
      bump();
      ++nesting;
      SqlPredicate inner = QUELM_TRY(parse_or());
      --nesting;
      const Token* close = bump();
      if (!close || close->kind != TK::RParen) return query_fault("expected ')'");
      return inner;
    }
    return query_fault("expected predicate");
  }
};

}  // namespace

Result<SqlSelect> parse_select(std::string_view text) {
  const std::vector<Token> tokens = QUELM_TRY(tokenize(text));
  P p{tokens};
  SqlSelect out;

  QUELM_TRY_VOID(p.expect_ident_kw("select"));
  if (p.next_is(TK::Star)) {
    p.bump();
  } else if (p.next_is(TK::Ident)) {
    std::vector<FieldPath> paths;
    paths.push_back(QUELM_TRY(p.take_path()));
    while (p.next_is(TK::Comma)) {
      p.bump();
      paths.push_back(QUELM_TRY(p.take_path()));
    }
    out.columns = SqlColumns::of(std::move(paths));
  } else {
    return query_fault("expected '*' or column list after SELECT");
  }

  QUELM_TRY_VOID(p.expect_ident_kw("from"));
  out.collection = QUELM_TRY(p.take_ident());

  if (p.next_is_kw("where")) {
    p.bump();
    out.where = QUELM_TRY(p.parse_or());
  }
  if (p.next_is_kw("order")) {
    p.bump();
    QUELM_TRY_VOID(p.expect_ident_kw("by"));
    OrderBy order{QUELM_TRY(p.take_path()), OrderDirection::Asc};
    if (p.next_is_kw("desc")) {
      p.bump();
      order.direction = OrderDirection::Desc;
    } else if (p.next_is_kw("asc")) {
      p.bump();
    }
    out.order_by = std::move(order);
  }
  if (p.next_is_kw("limit")) {
    p.bump();
    const Token* t = p.bump();
    if (t && t->kind == TK::Int) {
      out.limit = t->value;
    } else if (t && t->kind == TK::Ident) {
      return query_fault("LIMIT must be an integer");
    } else {
      return query_fault("expected integer after LIMIT");
    }
  }
  if (p.peek()) return query_fault("trailing tokens after SQL statement");

  out.param_count = p.params;
  return out;
}

}  // namespace quelm::sql
