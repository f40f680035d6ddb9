#include "schema.h"

namespace quelm::schema {

Type Type::optional(Type inner) {
  Type t(Kind::Optional);
  t.inner = std::make_shared<const Type>(std::move(inner));
  return t;
}

Type Type::list(Type element) {
  Type t(Kind::List);
  t.inner = std::make_shared<const Type>(std::move(element));
  return t;
}

Type Type::object(std::vector<FieldDef> fields) {
  Type t(Kind::Object);
  t.fields = std::move(fields);
  return t;
}

Type Type::enumeration(std::vector<std::string> variants) {
  Type t(Kind::Enum);
  t.variants = std::move(variants);
  return t;
}

bool Type::operator==(const Type& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::Optional:
    case Kind::List:
      // Copies share the inner type, so identical pointers settle it cheaply.
      if (inner == other.inner) return true;
      if (!inner || !other.inner) return false;
      return *inner == *other.inner;
    case Kind::Object:
      return fields == other.fields;
    case Kind::Enum:
      return variants == other.variants;
    default:
      return true;
  }
}

bool Constraint::operator==(const Constraint& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::MinI64:
    case Kind::MaxI64:
      return i == other.i;
    case Kind::MinU64:
    case Kind::MaxU64:
    case Kind::MinLength:
    case Kind::MaxLength:
      return u == other.u;
    case Kind::MinF64:
    case Kind::MaxF64:
      return f == other.f;
    case Kind::Regex:
      return pattern == other.pattern;
    case Kind::Email:
    case Kind::Url:
    case Kind::NonEmpty:
      return true;
  }
  return false;
}

Result<FieldPath> FieldPath::create(std::vector<std::string> segments) {
  if (segments.empty()) return fail(SchemaError::simple(SchemaError::Kind::InvalidFieldPath));
  for (const auto& s : segments) {
    if (s.empty()) return fail(SchemaError::simple(SchemaError::Kind::InvalidFieldPath));
  }
  FieldPath p;
  p.segments_ = std::move(segments);
  return p;
}

const Type& strip_optional(const Type& type) {
  const Type* t = &type;
  while (t->kind == Type::Kind::Optional) t = &t->inner_type();
  return *t;
}

const FieldDef* find_top_level_field(std::span<const FieldDef> fields, std::string_view name) {
  for (const FieldDef& f : fields) {
    if (f.is_top_level() && f.path.first() == name) return &f;
  }
  return nullptr;
}

std::string FieldPath::debug_text() const { return "FieldPath(" + quoted_list(segments_) + ")"; }

}  // namespace quelm::schema
