// Planning and the plan text.
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

#include "float_text.h"
#include "query/planner.h"

namespace quelm::query::planner {

namespace {

using schema::IndexDef;
using schema::IndexKind;
using SK = SchemaError::Kind;

const char* kind_name(Predicate::Kind kind) {
  switch (kind) {
    case Predicate::Kind::Eq: return "Eq";
    case Predicate::Kind::Lt: return "Lt";
    case Predicate::Kind::Lte: return "Lte";
    case Predicate::Kind::Gt: return "Gt";
    case Predicate::Kind::Gte: return "Gte";
    case Predicate::Kind::And: return "And";
    case Predicate::Kind::Or: return "Or";
  }
  QUELM_INVARIANT(false, "predicate of an unknown kind");
}

const char* direction_name(OrderDirection d) { return d == OrderDirection::Asc ? "Asc" : "Desc"; }

// "[1, 2, 255]"
template <class Range>
std::string decimal_byte_list(const Range& bytes) {
  std::string out = "[";
  bool first = true;
  for (uint8_t b : bytes) {
    if (!first) out += ", ";
    first = false;
    out += concat(static_cast<unsigned>(b));
  }
  out += "]";
  return out;
}

// The residual of an IndexLookup: what the predicate asks beyond `chosen`.
std::optional<Predicate> residual_of(const Predicate& predicate, const Predicate& chosen) {
  if (predicate == chosen) return std::nullopt;
  if (predicate.kind != Predicate::Kind::And) return predicate;
  std::vector<Predicate> rest;
  for (const Predicate& child : predicate.children) {
    if (!(child == chosen)) rest.push_back(child);
  }
  if (rest.empty()) return std::nullopt;
  if (rest.size() == 1) return std::move(rest.front());
  return Predicate::all_of(std::move(rest));
}

}  // namespace

const std::optional<OrderBy>& plan_order_by(const Plan& plan) {
  return std::visit([](const auto& p) -> const std::optional<OrderBy>& { return p.order_by; }, plan);
}

const std::optional<uint64_t>& plan_limit(const Plan& plan) {
  return std::visit([](const auto& p) -> const std::optional<uint64_t>& { return p.limit; }, plan);
}

// ---- planning ---------------------------------------------------------------

std::optional<IndexChoice> choose_index(std::span<const IndexDef> indexes, const Predicate& predicate) {
  switch (predicate.kind) {
    case Predicate::Kind::Eq:
      for (const IndexDef& def : indexes) {
        if (def.path == predicate.path) return IndexChoice{predicate.value, def, predicate};
      }
      return std::nullopt;
    case Predicate::Kind::And: {
      std::optional<IndexChoice> kept;
      for (const Predicate& child : predicate.children) {
        if (kept && kept->index.kind == IndexKind::Unique) break;
        std::optional<IndexChoice> hit = choose_index(indexes, child);
        if (!hit) continue;
        if (!kept || hit->index.kind == IndexKind::Unique) kept = std::move(hit);
      }
      return kept;
    }
    case Predicate::Kind::Lt:
    case Predicate::Kind::Lte:
    case Predicate::Kind::Gt:
    case Predicate::Kind::Gte:
    case Predicate::Kind::Or: return std::nullopt;
  }
  QUELM_INVARIANT(false, "predicate of an unknown kind");
}

Plan plan_query(uint32_t collection_id, std::span<const IndexDef> indexes, const Query& query) {
  if (!query.predicate) return CollectionScan{collection_id, std::nullopt, query.order_by, query.limit};
  std::optional<IndexChoice> choice = choose_index(indexes, *query.predicate);
  if (!choice) return CollectionScan{collection_id, query.predicate, query.order_by, query.limit};
  IndexLookup lookup;
  lookup.collection_id = collection_id;
  lookup.index_name = choice->index.name;
  lookup.key = choice->value.canonical_key_bytes();
  lookup.kind = choice->index.kind;
  lookup.residual = residual_of(*query.predicate, choice->eq);
  lookup.order_by = query.order_by;
  lookup.limit = query.limit;
  lookup.key_eq = std::move(choice->eq);
  return lookup;
}

Result<Plan> plan_in_catalog(const catalog::state::Catalog& catalog, const Query& query) {
  const catalog::state::CollectionInfo* info = catalog.get(query.collection_id);
  if (!info) return fail(SchemaError::with_id(SK::UnknownCollectionId, query.collection_id));
  return plan_query(info->id, info->indexes, query);
}

// ---- the plan text ----------------------------------------------------------

std::string float64_debug_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const double magnitude = std::fabs(v);
  if (magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    std::string out = positional_float_text(v);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  // Shortest round-trip digits as "d.ddde+XX"; the exponent loses its "+"
  // and its leading zeros.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string out(sci.substr(0, e_pos + 1));
  std::string_view exponent = sci.substr(e_pos + 1);
  if (exponent.front() == '-') {
    out.push_back('-');
    exponent.remove_prefix(1);
  } else if (exponent.front() == '+') {
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
  return out;
}

std::string scalar_debug_text(const ScalarValue& value) {
  struct Render {
    std::string operator()(bool b) const { return b ? "Bool(true)" : "Bool(false)"; }
    std::string operator()(int64_t x) const { return concat("Int64(", x, ")"); }
    std::string operator()(uint64_t x) const { return concat("Uint64(", x, ")"); }
    std::string operator()(double x) const { return concat("Float64(", float64_debug_text(x), ")"); }
    std::string operator()(const std::string& s) const { return concat("String(", quote_text(s), ")"); }
    std::string operator()(const Bytes& b) const { return concat("Bytes(", decimal_byte_list(b), ")"); }
    std::string operator()(const record::scalar::Uuid& u) const { return concat("Uuid(", decimal_byte_list(u), ")"); }
    std::string operator()(const record::scalar::Timestamp& t) const { return concat("Timestamp(", t.value, ")"); }
  };
  return std::visit(Render{}, value.v);
}

std::string predicate_debug_text(const Predicate& predicate) {
  std::string out = kind_name(predicate.kind);
  if (predicate.is_comparison()) {
    out += concat(" { path: ", predicate.path.debug_text(), ", value: ", scalar_debug_text(predicate.value), " }");
    return out;
  }
  out += "([";
  bool first = true;
  for (const Predicate& child : predicate.children) {
    if (!first) out += ", ";
    first = false;
    out += predicate_debug_text(child);
  }
  out += "])";
  return out;
}

Result<std::string> explain_query(const catalog::state::Catalog& catalog, const Query& query) {
  const Plan plan = QUELM_TRY(plan_in_catalog(catalog, query));
  std::string out = "Plan:\n";
  if (const auto* scan = std::get_if<CollectionScan>(&plan)) {
    out += "  CollectionScan\n";
    if (scan->predicate) out += concat("  Filter ", predicate_debug_text(*scan->predicate), "\n");
  } else {
    const auto& lookup = std::get<IndexLookup>(plan);
    out += concat("  IndexLookup index=", quote_text(lookup.index_name),
                  " kind=", schema::index_kind_debug(lookup.kind), "\n");
    if (lookup.residual) out += concat("  ResidualFilter ", predicate_debug_text(*lookup.residual), "\n");
  }
  if (const auto& limit = plan_limit(plan)) out += concat("  Limit ", *limit, "\n");
  if (const auto& order = plan_order_by(plan)) {
    out += concat("  OrderBy ", order->path.debug_text(), " ", direction_name(order->direction), "\n");
  }
  return out;
}

}  // namespace quelm::query::planner
