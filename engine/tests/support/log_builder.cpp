#include "support/log_builder.h"

#include <algorithm>
#include <stdexcept>

#include "checksum.h"
#include "file_format.h"
#include "manifest.h"
#include "superblock.h"
#include "txn.h"

namespace quelm::testing {

namespace {

void write_at(Bytes& image, uint64_t offset, ByteView data) {
  if (image.size() < offset + data.size()) image.resize(offset + data.size(), 0);
  std::copy(data.begin(), data.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

superblock::Superblock slot(uint64_t generation, uint64_t manifest_offset, uint64_t checkpoint_offset = 0,
                            uint32_t checkpoint_len = 0) {
  superblock::Superblock sb;
  sb.generation = generation;
  sb.manifest_offset = manifest_offset;
  sb.manifest_len = manifest_offset == 0 ? 0 : static_cast<uint32_t>(manifest::MANIFEST_V0_LEN);
  sb.checkpoint_offset = checkpoint_offset;
  sb.checkpoint_len = checkpoint_len;
  return sb;
}

void put_text(Bytes& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  put_bytes(out, s);
}

}  // namespace

LogBuilder::LogBuilder(uint16_t format_minor) {
  file_format::FileHeader header;
  header.format_minor = format_minor;
  write_at(bytes_, 0, header.encode());
  write_at(bytes_, file_format::SUPERBLOCK_A_OFFSET, slot(generation_a_, 0).encode());
  write_at(bytes_, file_format::SUPERBLOCK_B_OFFSET, slot(generation_b_, 0).encode());
  if (bytes_.size() != LOG_START) throw std::logic_error("image layout");
}

void LogBuilder::set_format_minor(uint16_t minor) {
  file_format::FileHeader header;
  header.format_minor = minor;
  write_at(bytes_, 0, header.encode());
}

uint64_t LogBuilder::segment(SegmentType type, ByteView payload) {
  return segment_with_crc(type, payload, checksum::crc32c(payload));
}

uint64_t LogBuilder::segment_with_crc(SegmentType type, ByteView payload, uint32_t crc) {
  const uint64_t at = bytes_.size();
  const segments::header::SegmentHeader h{type, payload.size(), crc};
  put_bytes(bytes_, h.encode());
  put_bytes(bytes_, payload);
  return at;
}

uint64_t LogBuilder::marker(SegmentType type, uint64_t txn_id) {
  return segment(type, txn::encode_txn_payload_v0(txn_id));
}

uint64_t LogBuilder::catalog(const catalog::codec::CatalogRecordWire& record) {
  return segment(SegmentType::Catalog, catalog::codec::encode_catalog_payload(record));
}

uint64_t LogBuilder::index(const std::vector<index::IndexEntry>& entries) {
  return segment(SegmentType::Index, index::encode_index_payload(entries));
}

uint64_t LogBuilder::record(ByteView payload) { return segment(SegmentType::Record, payload); }

uint64_t LogBuilder::publish() { return publish(0, 0); }

uint64_t LogBuilder::publish_with_checkpoint(uint64_t offset, uint32_t len) { return publish(offset, len); }

uint64_t LogBuilder::publish(uint64_t checkpoint_offset, uint32_t checkpoint_len) {
  const uint64_t at = bytes_.size();
  const manifest::ManifestV0 m{at, manifest::MANIFEST_SEGMENT_LEN};
  segment(SegmentType::Manifest, m.encode());
  const uint64_t next = std::max(generation_a_, generation_b_) + 1;
  if (generation_a_ < generation_b_) {
    generation_a_ = next;
    write_at(bytes_, file_format::SUPERBLOCK_A_OFFSET, slot(next, at, checkpoint_offset, checkpoint_len).encode());
  } else {
    generation_b_ = next;
    write_at(bytes_, file_format::SUPERBLOCK_B_OFFSET, slot(next, at, checkpoint_offset, checkpoint_len).encode());
  }
  return at;
}

void LogBuilder::frame(uint64_t txn_id, const std::vector<std::pair<SegmentType, Bytes>>& segments) {
  begin(txn_id);
  for (const auto& [type, payload] : segments) segment(type, payload);
  commit(txn_id);
  publish();
}

// ---- payloads ---------------------------------------------------------------

schema::FieldDef field(const std::string& name, schema::Type type, std::vector<schema::Constraint> constraints) {
  return schema::FieldDef{schema::FieldPath::single(name), std::move(type), std::move(constraints)};
}

schema::FieldDef field(const std::string& name, schema::Type::Kind kind) {
  return field(name, schema::Type(kind));
}

schema::FieldDef nested_field(std::vector<std::string> path, schema::Type::Kind kind) {
  schema::FieldPath p = schema::FieldPath::create(std::move(path)).value();
  return schema::FieldDef{std::move(p), schema::Type(kind), {}};
}

catalog::codec::CatalogRecordWire create_collection(uint32_t id, std::string name,
                                                     std::vector<schema::FieldDef> fields,
                                                     std::vector<schema::IndexDef> indexes,
                                                     std::optional<std::string> primary_field) {
  catalog::codec::CatalogRecordWire::CreateCollection c;
  c.collection_id = id;
  c.name = std::move(name);
  c.schema_version = 1;
  c.fields = std::move(fields);
  c.indexes = std::move(indexes);
  c.primary_field = std::move(primary_field);
  return catalog::codec::CatalogRecordWire(std::move(c));
}

catalog::codec::CatalogRecordWire new_schema_version(uint32_t id, uint32_t version,
                                                     std::vector<schema::FieldDef> fields,
                                                     std::vector<schema::IndexDef> indexes) {
  catalog::codec::CatalogRecordWire::NewSchemaVersion n;
  n.collection_id = id;
  n.schema_version = version;
  n.fields = std::move(fields);
  n.indexes = std::move(indexes);
  return catalog::codec::CatalogRecordWire(std::move(n));
}

Bytes record_payload(uint32_t collection_id, uint32_t schema_version, record::payload_v2::RecordOp op,
                     const record::scalar::ScalarValue& pk, const schema::Type& pk_type,
                     const std::vector<std::pair<schema::FieldDef, record::row_value::RowValue>>& values) {
  std::vector<record::payload_v2::FieldValue> refs;
  refs.reserve(values.size());
  for (const auto& [def, value] : values) refs.emplace_back(&def, &value);
  return record::payload_v2::encode_record_payload_v2_op(collection_id, schema_version, op, pk, pk_type, refs)
      .value();
}

Bytes catalog_payload_of_version(const catalog::codec::CatalogRecordWire& record, uint16_t version) {
  if (version >= catalog::codec::CATALOG_PAYLOAD_VERSION) return catalog::codec::encode_catalog_payload(record);
  Bytes out;
  put_u16(out, version);
  put_u16(out, record.entry_kind());
  put_u32(out, record.collection_id());
  const auto* create = record.as_create();
  if (create) put_text(out, create->name);
  put_u32(out, record.schema_version());
  if (version >= 3) {
    catalog::codec::encode_fields_v3(out, record.fields());
  } else {
    put_u32(out, static_cast<uint32_t>(record.fields().size()));
    for (const schema::FieldDef& f : record.fields()) {
      put_u32(out, static_cast<uint32_t>(f.path.size()));
      for (const std::string& segment : f.path.segments()) put_text(out, segment);
      catalog::codec::encode_type(out, f.type);
    }
  }
  if (create && version >= 2) put_text(out, create->primary_field.value_or(""));
  return out;
}

Bytes index_payload_v1(const std::vector<index::IndexEntry>& entries) {
  Bytes out;
  put_u16(out, 1);
  put_u32(out, static_cast<uint32_t>(entries.size()));
  for (const index::IndexEntry& e : entries) {
    put_u32(out, e.collection_id);
    put_u8(out, e.kind == schema::IndexKind::Unique ? 1 : 2);
    put_text(out, e.index_name);
    put_text(out, as_text(e.key));
    put_text(out, as_text(e.pk));
  }
  return out;
}

index::IndexEntry index_entry(uint32_t collection_id, std::string name, schema::IndexKind kind,
                              index::IndexOp op, ByteView key, ByteView pk) {
  return index::IndexEntry{collection_id, std::move(name), kind, op, Bytes(key.begin(), key.end()),
                           Bytes(pk.begin(), pk.end())};
}

const std::vector<schema::FieldDef>& item_fields() {
  static const std::vector<schema::FieldDef> fields = {field("id", schema::Type::Kind::Int64),
                                                       field("name", schema::Type::Kind::String)};
  return fields;
}

Bytes create_items_payload(std::vector<schema::IndexDef> indexes) {
  return catalog::codec::encode_catalog_payload(create_collection(1, "items", item_fields(), std::move(indexes), "id"));
}

Bytes insert_item_payload(int64_t id, const std::string& name) {
  return record_payload(1, 1, record::payload_v2::RecordOp::Insert, record::scalar::ScalarValue::of_i64(id),
                        schema::Type(schema::Type::Kind::Int64),
                        {{item_fields()[1], record::row_value::RowValue::from_scalar(
                                                record::scalar::ScalarValue::of_string(name))}});
}

Bytes checkpoint_payload(uint64_t replay_from, const std::vector<Bytes>& catalog_records,
                         const std::vector<Bytes>& rows, ByteView index_payload) {
  Bytes out;
  put_u16(out, 0);
  put_u64(out, replay_from);
  for (const std::vector<Bytes>* list : {&catalog_records, &rows}) {
    put_u32(out, static_cast<uint32_t>(list->size()));
    for (const Bytes& item : *list) {
      put_u32(out, static_cast<uint32_t>(item.size()));
      put_bytes(out, item);
    }
  }
  put_u32(out, static_cast<uint32_t>(index_payload.size()));
  put_bytes(out, index_payload);
  return out;
}

}  // namespace quelm::testing
