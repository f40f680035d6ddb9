// SQL text, the one input that comes straight from users. The tokenizer and
// the parser refuse what they refuse with a parse error and nothing else; a
// statement that parses reads back from its canonical text as the same
// statement, its placeholders numbered in text order. Bound as the DB-API
// cursor binds it, to a collection of this target's own in an in-memory
// database, its query plans, explains and runs: the rows that come back are
// every row that meets the filter, in order, cut to the LIMIT.
//
// The input is the statement, then, after a 0xFF byte, the bytes the
// parameters' values are made from (see Params). 0xFF stands nowhere in
// UTF-8: the tokenizer would refuse it as it refuses any byte that begins no
// character, so taking it as the cut hides nothing else from it.
#include <algorithm>
#include <bit>
#include <exception>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "fuzz_support.h"
#include "query/planner.h"
#include "sql/parser.h"
#include "sql/tokenizer.h"

namespace {

using namespace quelm;
using query::ast::Predicate;
using query::ast::Query;
using record::row_value::Row;
using record::row_value::RowValue;
using record::scalar::ScalarValue;
using schema::FieldDef;
using schema::FieldPath;
using schema::Type;
using sql::SqlPredicate;
using sql::SqlSelect;
using K = Type::Kind;

constexpr uint8_t PARAMS_MARK = 0xFF;
constexpr std::string_view COLLECTION = "t";

// ---- the database -------------------------------------------------------------

FieldDef top(std::string name, Type type) { return FieldDef{FieldPath::single(std::move(name)), std::move(type), {}}; }

// The names are those the seed statements use most, so that many of them
// bind as they stand. A unique and a non-unique index send equalities on `b`
// and `c` through index lookups; `c` holds both zeros, which the index keys
// apart and a filter takes as one value, and a NaN, which no equality meets.
std::vector<FieldDef> field_defs() {
  return {top("id", Type(K::Int64)),
          top("a", Type(K::Int64)),
          top("b", Type(K::String)),
          top("c", Type(K::Float64)),
          top("age", Type::optional(Type(K::Uint64))),
          top("city", Type::enumeration({"paris", "oslo", "lima"})),
          top("flag", Type(K::Bool)),
          top("o", Type::object({top("x", Type::optional(Type(K::Int64)))}))};
}

struct Fixture {
  db::Database db;
  catalog::CollectionId id = 0;
  std::vector<FieldDef> fields;  // as defined here, not as the catalog gives them back
  // Per top-level field, the values the rows hold there: what a parameter
  // picks from to make a comparison that some rows meet exactly.
  std::map<std::string, std::vector<ScalarValue>> held;
};

Fixture make_fixture() {
  auto opened = db::Database::open_in_memory();
  fuzz::require_ok(opened, "an in-memory database opens");
  Fixture f{std::move(*opened), 0, field_defs(), {}};
  const auto registered = f.db.register_collection_with_indexes(
      COLLECTION, f.fields,
      {schema::IndexDef{"by_b", FieldPath::single("b"), schema::IndexKind::Unique},
       schema::IndexDef{"by_c", FieldPath::single("c"), schema::IndexKind::NonUnique}},
      "id");
  fuzz::require_ok(registered, "the collection registers");
  f.id = registered->first;

  auto s = [](ScalarValue v) { return RowValue::from_scalar(std::move(v)); };
  auto row = [&](int64_t id, int64_t a, std::string b, double c, std::optional<RowValue> age, std::string city,
                 bool flag, record::row_value::Object o) {
    Row r{{"id", s(ScalarValue::of_i64(id))},       {"a", s(ScalarValue::of_i64(a))},
          {"b", s(ScalarValue::of_string(std::move(b)))}, {"c", s(ScalarValue::of_f64(c))},
          {"city", s(ScalarValue::of_string(std::move(city)))}, {"flag", s(ScalarValue::of_bool(flag))},
          {"o", RowValue::object(std::move(o))}};
    if (age) r.emplace("age", std::move(*age));
    return r;
  };
  auto x = [&](int64_t v) { return record::row_value::Object{{"x", s(ScalarValue::of_i64(v))}}; };
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double INF = std::numeric_limits<double>::infinity();
  constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();
  constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
  const Row rows[] = {
      row(1, 5, "ann", 0.0, s(ScalarValue::of_u64(30)), "paris", true, x(1)),
      row(2, -3, "bob", -0.0, RowValue::none(), "oslo", false, {{"x", RowValue::none()}}),
      row(3, 5, "", NaN, std::nullopt, "lima", true, x(5)),
      row(4, I64_MIN, "Ann", 1.5, s(ScalarValue::of_u64(0)), "paris", false, x(-1)),
      row(5, I64_MAX, "zed", -INF, s(ScalarValue::of_u64(UINT64_MAX)), "oslo", true, x(7)),
      row(6, 0, std::string("b\0b", 3), 0.0, s(ScalarValue::of_u64(30)), "paris", false, x(1)),
  };
  for (const Row& r : rows) {
    fuzz::require_ok(f.db.insert(f.id, r), "a fixture row inserts");
    for (const auto& [name, value] : r) {
      if (auto scalar = value.as_scalar()) f.held[name].push_back(std::move(*scalar));
    }
  }
  return f;
}

// Built once: the statements only read it.
const Fixture& fixture() {
  static const Fixture f = make_fixture();
  return f;
}

// ---- parameters ---------------------------------------------------------------

// The values of the parameters, made one after another from the bytes after
// the mark. Each takes a byte: below 0x80 it picks one of the values the
// rows hold in the field (so equalities hit), otherwise the value is made
// from the bytes that follow. Past the end every byte reads as zero.
class Params {
 public:
  explicit Params(ByteView bytes) : bytes_(bytes) {}

  ScalarValue value(K kind, const std::vector<ScalarValue>& held) {
    const uint8_t pick = byte();
    if (pick < 0x80 && !held.empty()) return held[pick % held.size()];
    switch (kind) {
      case K::Bool: return ScalarValue::of_bool((byte() & 1) != 0);
      case K::Int64: return ScalarValue::of_i64(static_cast<int64_t>(word()));
      case K::Uint64: return ScalarValue::of_u64(word());
      case K::Float64: return ScalarValue::of_f64(std::bit_cast<double>(word()));
      case K::String: {
        const Bytes b = run();
        return ScalarValue::of_string(std::string(b.begin(), b.end()));
      }
      case K::Bytes: return ScalarValue::of_bytes(run());
      case K::Uuid: {
        record::scalar::Uuid u{};
        for (uint8_t& b : u) b = byte();
        return ScalarValue::of_uuid(u);
      }
      case K::Timestamp: return ScalarValue::of_timestamp(static_cast<int64_t>(word()));
      default: break;
    }
    fuzz::require(false, "a parameter is made only for a primitive kind");
    return {};
  }

 private:
  uint8_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
  uint64_t word() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
    return v;
  }
  Bytes run() {
    Bytes out(byte());
    for (uint8_t& b : out) b = byte();
    return out;
  }

  ByteView bytes_;
  size_t at_ = 0;
};

// ---- binding --------------------------------------------------------------------
//
// As the DB-API cursor's execute binds a statement: the collection by name,
// then each comparison's path to the field registered with exactly that
// path and its parameter converted for that field (under Optional; an enum
// takes a String, a list or an object no value), then the selected columns.
// The ordering path is not resolved: a path no row has orders nothing.

struct Refusal {
  std::string message;
  std::optional<FieldPath> unknown;  // the path that named no field
};

const FieldDef* field_with_path(std::span<const FieldDef> fields, const FieldPath& path) {
  for (const FieldDef& f : fields) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

Refusal unknown_path(const FieldPath& path) { return Refusal{"unknown field path " + path.list_text(), path}; }

std::expected<Predicate, Refusal> bind_filter(const SqlPredicate& where, const catalog::state::CollectionInfo& info,
                                              Params& params) {
  if (!where.is_comparison()) {
    std::vector<Predicate> children;
    for (const SqlPredicate& child : where.children) {
      auto bound = bind_filter(child, info, params);
      if (!bound) return bound;
      children.push_back(std::move(*bound));
    }
    return where.kind == SqlPredicate::Kind::And ? Predicate::all_of(std::move(children))
                                                 : Predicate::any_of(std::move(children));
  }
  const FieldDef* def = field_with_path(info.fields, where.path);
  if (def == nullptr) return std::unexpected(unknown_path(where.path));
  const Type& type = schema::strip_optional(def->type);
  if (type.kind == K::List || type.kind == K::Object) {
    return std::unexpected(Refusal{"a list or an object takes no parameter", std::nullopt});
  }
  const K kind = type.kind == K::Enum ? K::String : type.kind;
  static const std::vector<ScalarValue> none;
  const auto held = fixture().held.find(def->path.first());
  ScalarValue value = params.value(kind, held != fixture().held.end() ? held->second : none);
  return Predicate::compare(where.kind, where.path, std::move(value));
}

std::expected<Query, Refusal> bind(const SqlSelect& select, Params& params) {
  const Fixture& f = fixture();
  const auto id = f.db.collection_id_named(select.collection);
  if (!id) {
    fuzz::require(id.error().is_schema(SchemaError::Kind::UnknownCollectionName),
                  "an unknown collection name is refused as such", id.error().text());
    return std::unexpected(Refusal{id.error().text(), std::nullopt});
  }
  const catalog::state::CollectionInfo& info = *f.db.catalog().get(*id);
  Query query{*id, std::nullopt, select.order_by, select.limit};
  if (select.where) {
    auto predicate = bind_filter(*select.where, info, params);
    if (!predicate) return std::unexpected(std::move(predicate.error()));
    query.predicate = std::move(*predicate);
  }
  for (const FieldPath& column : select.columns.paths) {
    if (field_with_path(info.fields, column) == nullptr) return std::unexpected(unknown_path(column));
  }
  return query;
}

// ---- canonical text -------------------------------------------------------------

void render_path(std::string& out, const FieldPath& path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    out += path.segments()[i];
  }
}

const char* operator_text(SqlPredicate::Kind kind) {
  switch (kind) {
    case SqlPredicate::Kind::Eq: return " = ?";
    case SqlPredicate::Kind::Lt: return " < ?";
    case SqlPredicate::Kind::Lte: return " <= ?";
    case SqlPredicate::Kind::Gt: return " > ?";
    case SqlPredicate::Kind::Gte: return " >= ?";
    default: return "";
  }
}

// A group inside a group is put in parentheses only where the grammar needs
// them (an OR member of an AND, a group member of a group of its own kind):
// any more would count towards MAX_FILTER_NESTING, and a filter nested up to
// the bound would no longer read back.
void render_filter(std::string& out, const SqlPredicate& p) {
  if (p.is_comparison()) {
    render_path(out, p.path);
    out += operator_text(p.kind);
    return;
  }
  for (size_t i = 0; i < p.children.size(); ++i) {
    if (i > 0) out += p.kind == SqlPredicate::Kind::And ? " AND " : " OR ";
    const SqlPredicate& c = p.children[i];
    const bool wrap = !c.is_comparison() && (c.kind == p.kind || c.kind == SqlPredicate::Kind::Or);
    if (wrap) out += '(';
    render_filter(out, c);
    if (wrap) out += ')';
  }
}

// Keywords in capitals, names as written: a name that is also a keyword
// stands where the grammar takes a name, so it reads back as one.
std::string canonical_text(const SqlSelect& s) {
  std::string out = "SELECT ";
  if (s.columns.kind == sql::SqlColumns::Kind::All) out += '*';
  for (size_t i = 0; i < s.columns.paths.size(); ++i) {
    if (i > 0) out += ", ";
    render_path(out, s.columns.paths[i]);
  }
  out += " FROM " + s.collection;
  if (s.where) {
    out += " WHERE ";
    render_filter(out, *s.where);
  }
  if (s.order_by) {
    out += " ORDER BY ";
    render_path(out, s.order_by->path);
    out += s.order_by->direction == sql::OrderDirection::Desc ? " DESC" : " ASC";
  }
  if (s.limit) out += " LIMIT " + std::to_string(*s.limit);
  return out;
}

// The parameters of the comparisons in statement order, which is text order.
void collect_params(const SqlPredicate& p, std::vector<uint64_t>& out) {
  if (p.is_comparison()) {
    out.push_back(p.param);
    return;
  }
  for (const SqlPredicate& c : p.children) collect_params(c, out);
}

// ---- the checks -----------------------------------------------------------------

// Parses `text`, checking the parse; the statement when it parses.
std::optional<SqlSelect> parse_checked(std::string_view text) {
  const auto tokens = sql::tokenize(text);
  auto parsed = sql::parse_select(text);
  if (!tokens) {
    fuzz::require(tokens.error().kind() == DbError::Kind::Query, "the tokenizer fails with a parse error only",
                  tokens.error().text());
    fuzz::require(!parsed && parsed.error() == tokens.error(), "a lexical fault is the one parsing reports",
                  parsed ? "parsed" : parsed.error().text());
    return std::nullopt;
  }
  if (!parsed) {
    fuzz::require(parsed.error().kind() == DbError::Kind::Query, "the parser fails with a parse error only",
                  parsed.error().text());
    return std::nullopt;
  }

  std::vector<uint64_t> params;
  if (parsed->where) collect_params(*parsed->where, params);
  for (size_t i = 0; i < params.size(); ++i) {
    fuzz::require(params[i] == i, "placeholders are numbered 0, 1, 2, ... in text order");
  }
  fuzz::require(parsed->param_count == params.size(), "param_count is the number of comparisons");
  const auto placeholders = std::count_if(tokens->begin(), tokens->end(),
                                          [](const sql::Token& t) { return t.kind == sql::Token::Kind::Question; });
  fuzz::require(parsed->param_count == static_cast<uint64_t>(placeholders), "every '?' of the text is a parameter");

  const std::string canonical = canonical_text(*parsed);
  const auto again = sql::parse_select(canonical);
  fuzz::require(again.has_value(), "the canonical text of a statement parses", canonical);
  fuzz::require(*again == *parsed, "the canonical text reads back as the same statement", canonical);
  return std::move(*parsed);
}

Bytes pk_of(const Row& row) { return row.at("id").as_scalar()->canonical_key_bytes(); }

std::optional<ScalarValue> order_value(const Row& row, const query::ast::OrderBy& order) {
  return db::scalar_at_path(row, order.path.segments());
}

void check_query(const Query& query) {
  const Fixture& f = fixture();
  fuzz::require_ok(query::planner::plan_in_catalog(f.db.catalog(), query), "a bound query plans");
  fuzz::require_ok(query::planner::explain_query(f.db.catalog(), query), "a bound query explains");
  // The materialising executor: its ORDER BY sorts in memory, where the
  // DB-API's would spill to a database file.
  const auto rows = query::planner::execute_query(f.db.catalog(), f.db.indexes(), f.db.latest(), query);
  fuzz::require_ok(rows, "a bound query runs");

  std::set<Bytes> returned;
  for (const Row& row : *rows) {
    fuzz::require(!query.predicate || query::planner::eval_predicate(row, *query.predicate),
                  "every row returned meets the filter");
    fuzz::require(returned.insert(pk_of(row)).second, "no row is returned twice");
  }
  // What the query must have chosen from: every row of the collection that
  // meets the filter.
  std::vector<Row> matching;
  auto walk = f.db.latest().walk(f.id);
  while (const db::StoredRow* stored = walk.next()) {
    Row row = stored->row();
    if (!query.predicate || query::planner::eval_predicate(row, *query.predicate)) matching.push_back(std::move(row));
  }
  fuzz::require(rows->size() == std::min<uint64_t>(matching.size(), query.limit.value_or(UINT64_MAX)),
                "a query returns every row that meets the filter, up to its LIMIT");

  if (query.order_by) {
    const auto& order = *query.order_by;
    for (size_t i = 1; i < rows->size(); ++i) {
      fuzz::require(query::planner::order_values(order_value((*rows)[i - 1], order), order_value((*rows)[i], order),
                                                 order.direction) <= 0,
                    "ordered rows come in order");
    }
    // The limit cuts the sorted rows, not the rows before the sort.
    if (!rows->empty()) {
      const auto last = order_value(rows->back(), order);
      for (const Row& row : matching) {
        if (returned.contains(pk_of(row))) continue;
        fuzz::require(query::planner::order_values(last, order_value(row, order), order.direction) <= 0,
                      "a row left out by the LIMIT comes no earlier than the last one returned");
      }
    }
    return;
  }
  // An unordered statement of the DB-API is read through visit_query_rows,
  // which gives the rows of execute_query in the same order.
  std::vector<Bytes> visited;
  fuzz::require_ok(query::planner::visit_query_rows(f.db.catalog(), f.db.indexes(), f.db.latest(), query,
                                                    [&](const Bytes& pk, const Row&) {
                                                      visited.push_back(pk);
                                                      return true;
                                                    }),
                   "a bound query is visited");
  std::vector<Bytes> executed;
  for (const Row& row : *rows) executed.push_back(pk_of(row));
  fuzz::require(visited == executed, "visiting gives the rows of execute_query, in its order");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  const auto mark = std::find(input.begin(), input.end(), PARAMS_MARK);
  const std::string_view text(reinterpret_cast<const char*>(data), static_cast<size_t>(mark - input.begin()));
  Params params(mark == input.end() ? ByteView() : ByteView(mark + 1, input.end()));

  try {
    const std::optional<SqlSelect> select = parse_checked(text);
    if (!select) return 0;
    const auto query = bind(*select, params);
    if (!query) {
      if (query.error().unknown) {
        fuzz::require(field_with_path(fixture().fields, *query.error().unknown) == nullptr,
                      "only a path the collection defines no field at is unknown", query.error().message);
      }
      return 0;
    }
    check_query(*query);
  } catch (const std::exception& e) {
    fuzz::require(false, "no exception escapes parsing, binding or a query", e.what());
  }
  return 0;
}
