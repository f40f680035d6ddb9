#include "sql/tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <optional>

namespace quelm::sql {

namespace {

using K = Token::Kind;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

// One character between single quotes, escaped like quoted message text,
// except that the single quote is the mark to escape and a double quote
// stands as it is. Bytes that are not valid UTF-8 show as U+FFFD.
std::string single_quoted(std::string_view character) {
  const std::string quoted = quote_text(character);
  std::string_view inner(quoted);
  inner = inner.substr(1, inner.size() - 2);
  if (inner == "\\\"") inner = "\"";
  if (inner == "'") inner = "\\'";
  return concat('\'', inner, '\'');
}

std::optional<K> punctuation(char c) {
  switch (c) {
    case '(': return K::LParen;
    case ')': return K::RParen;
    case '*': return K::Star;
    case ',': return K::Comma;
    case '.': return K::Dot;
    case '?': return K::Question;
    case '=': return K::Eq;
    case '<': return K::Lt;
    case '>': return K::Gt;
    default: return std::nullopt;
  }
}

}  // namespace

Result<std::vector<Token>> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    const size_t start = pos;
    if (is_digit(c)) {
      uint64_t value = 0;
      bool overflow = false;
      for (; pos < text.size() && is_digit(text[pos]); ++pos) {
        const auto digit = static_cast<uint64_t>(text[pos] - '0');
        overflow =
            overflow || __builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, digit, &value);
      }
      if (overflow) return fail(DbError::query("invalid integer literal"));
      tokens.push_back(Token{K::Int, text.substr(start, pos - start), value});
      continue;
    }
    if (is_ident_start(c)) {
      while (pos < text.size() && is_ident_char(text[pos])) ++pos;
      tokens.push_back(Token{K::Ident, text.substr(start, pos - start), 0});
      continue;
    }
    if (auto kind = punctuation(c)) {
      ++pos;
      if ((kind == K::Lt || kind == K::Gt) && pos < text.size() && text[pos] == '=') {
        kind = kind == K::Lt ? K::Le : K::Ge;
        ++pos;
      }
      tokens.push_back(Token{*kind, text.substr(start, pos - start), 0});
      continue;
    }
    // Decoded through a window of at most 4 bytes (the longest UTF-8
    // sequence), so ICU never sees an offset beyond 32 bits nor reads past
    // the text.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data()) + pos;
    const auto window = static_cast<int32_t>(std::min<size_t>(text.size() - pos, 4));
    int32_t len = 0;
    UChar32 cp;
    U8_NEXT(bytes, len, window, cp);
    pos += static_cast<size_t>(len);
    if (cp >= 0 && u_isUWhiteSpace(cp)) continue;
    return fail(
        DbError::query(concat("unsupported character in SQL: ", single_quoted(text.substr(start, pos - start)))));
  }
  return tokens;
}

}  // namespace quelm::sql
