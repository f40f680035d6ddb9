// Splitting a SQL statement into tokens.
//
// The whole text is tokenised before any grammar is applied, so a lexical
// fault is always the one reported. Any byte sequence is accepted as input:
// bytes that are not valid UTF-8 are refused like any other unsupported
// character, never read past.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "error.h"

namespace quelm::sql {

struct Token {
  enum class Kind : uint8_t { Ident, Int, Star, Comma, Dot, LParen, RParen, Question, Eq, Lt, Le, Gt, Ge };

  Kind kind = Kind::Ident;
  std::string_view text;  // the characters as written, a view into the tokenised text
  uint64_t value = 0;     // Int

  bool operator==(const Token&) const = default;
};

// The tokens of `text`, left to right; they view `text`, which must outlive
// them. Unicode White_Space separates tokens and is dropped. Faults:
// "invalid integer literal" for a digit run above the unsigned 64-bit range,
// "unsupported character in SQL: {}" for anything that starts no token.
Result<std::vector<Token>> tokenize(std::string_view text);

}  // namespace quelm::sql
