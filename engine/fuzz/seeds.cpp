// Writes the seed corpus of every fuzz target from the sample images of the
// tests: the images themselves, and the headers, slots and payloads found in
// them, payloads also in the older versions the decoders still read; and
// that of the SQL target from the statements of the parser's tests.
//
// Usage: quelm_fuzz_seeds <directory>. One subdirectory per target; files
// already there are replaced.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalog/codec.h"
#include "catalog/state.h"
#include "checkpoint.h"
#include "file_format.h"
#include "fuzz_support.h"
#include "index.h"
#include "record/payload_v2.h"
#include "sql/parser.h"
#include "superblock.h"
#include "support/log_builder.h"
#include "support/sample_images.h"
#include "support/sql_statements.h"

namespace {

namespace fs = std::filesystem;
using namespace quelm;
using segments::header::SegmentType;

// Seeds by target, each set free of repeats.
using Corpus = std::map<std::string, std::set<Bytes>>;

Bytes slice(ByteView image, uint64_t at, uint64_t len) {
  return Bytes(image.begin() + static_cast<std::ptrdiff_t>(at), image.begin() + static_cast<std::ptrdiff_t>(at + len));
}

bool all_primitive(const std::vector<schema::FieldDef>& fields) {
  for (const schema::FieldDef& f : fields) {
    if (!f.type.is_primitive()) return false;
  }
  return true;
}

// The collection a record belongs to, as the record target reads it.
Bytes collection_payload(const catalog::state::CollectionInfo& info) {
  return catalog::codec::encode_catalog_payload(
      testing::create_collection(info.id, info.name, info.fields, {}, info.primary_field));
}

void add_catalog(Corpus& corpus, ByteView payload, catalog::state::Catalog& catalog) {
  corpus["catalog_payload"].insert(Bytes(payload.begin(), payload.end()));
  auto record = catalog::codec::decode_catalog_payload(payload);
  if (!record) return;
  for (uint16_t version = 1; version <= catalog::codec::CATALOG_PAYLOAD_VERSION; ++version) {
    corpus["catalog_payload"].insert(testing::catalog_payload_of_version(*record, version));
  }
  (void)catalog.apply_record(std::move(*record));
}

void add_record(Corpus& corpus, ByteView payload, const catalog::state::Catalog& catalog) {
  if (payload.size() < 6) return;
  const auto* info = catalog.get(get_u32(payload.data() + 2));
  if (!info || !info->primary_field) return;
  const Bytes collection = collection_payload(*info);
  corpus["record_payload"].insert(fuzz::record_input(collection, payload));
  if (payload[0] == 2 && all_primitive(info->fields)) {
    Bytes v1(payload.begin(), payload.end());
    v1[0] = 1;
    corpus["record_payload"].insert(fuzz::record_input(collection, v1));
  }
}

void add_index(Corpus& corpus, ByteView payload, std::vector<index::IndexEntry>& all) {
  corpus["index_payload"].insert(Bytes(payload.begin(), payload.end()));
  auto entries = index::decode_index_payload(payload);
  if (!entries) return;
  bool inserts_only = true;
  for (const index::IndexEntry& e : *entries) inserts_only = inserts_only && e.op == index::IndexOp::Insert;
  if (inserts_only) corpus["index_payload"].insert(testing::index_payload_v1(*entries));
  all.insert(all.end(), entries->begin(), entries->end());
}

void add_image(Corpus& corpus, const testing::SampleImage& sample) {
  const Bytes& image = sample.image;
  corpus["image"].insert(image);
  if (image.size() >= file_format::FILE_HEADER_LEN) {
    corpus["file_header"].insert(slice(image, 0, file_format::FILE_HEADER_LEN));
  }
  for (uint64_t at : {file_format::SUPERBLOCK_A_OFFSET, file_format::SUPERBLOCK_B_OFFSET}) {
    if (image.size() >= at + superblock::SUPERBLOCK_LEN) corpus["superblock"].insert(slice(image, at, superblock::SUPERBLOCK_LEN));
  }

  // Payloads in log order, so each record meets the schema it was written
  // under; the whole log also makes one checkpoint.
  catalog::state::Catalog catalog;
  std::vector<Bytes> catalog_payloads, record_payloads;
  std::vector<index::IndexEntry> entries;
  fuzz::walk_segments(image, [&](const fuzz::RawSegment& s) {
    corpus["segment_header"].insert(slice(image, s.offset, segments::header::SEGMENT_HEADER_LEN));
    if (!s.complete) return;
    const Bytes payload = slice(image, s.offset + segments::header::SEGMENT_HEADER_LEN, s.payload_len);
    switch (s.type) {
      case SegmentType::Catalog:
        add_catalog(corpus, payload, catalog);
        catalog_payloads.push_back(payload);
        break;
      case SegmentType::Record:
        add_record(corpus, payload, catalog);
        record_payloads.push_back(payload);
        break;
      case SegmentType::Index:
        add_index(corpus, payload, entries);
        break;
      case SegmentType::Manifest:
        corpus["manifest"].insert(payload);
        break;
      case SegmentType::TxnBegin:
      case SegmentType::TxnCommit:
      case SegmentType::TxnAbort:
        corpus["txn_marker"].insert(payload);
        break;
      case SegmentType::Checkpoint:
        corpus["checkpoint_payload"].insert(payload);
        break;
      case SegmentType::Temp:
        break;
    }
  });
  if (!catalog_payloads.empty()) {
    corpus["checkpoint_payload"].insert(
        testing::checkpoint_payload(image.size(), catalog_payloads, record_payloads, index::encode_index_payload(entries)));
  }
}

// Statement texts alone: their parameters take the values the target makes
// from no bytes.
void add_sql(Corpus& corpus) {
  namespace statements = testing::sql_statements;
  auto add = [&](const std::string& text) { corpus["sql"].insert(Bytes(text.begin(), text.end())); };
  for (const statements::Statement& s : statements::statement_table()) add(s.sql);
  for (const statements::Statement& s : statements::white_space_statements()) add(s.sql);
  add(statements::nested_filter(sql::MAX_FILTER_NESTING));
  add(statements::nested_filter(sql::MAX_FILTER_NESTING + 1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  Corpus corpus;
  for (const testing::SampleImage& sample : testing::sample_images()) add_image(corpus, sample);
  add_sql(corpus);

  const fs::path root(argv[1]);
  for (const auto& [target, seeds] : corpus) {
    const fs::path dir = root / target;
    fs::remove_all(dir);
    fs::create_directories(dir);
    size_t n = 0;
    for (const Bytes& seed : seeds) {
      std::ofstream out(dir / ("seed_" + std::to_string(n++)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
    std::printf("%-20s %zu seeds\n", target.c_str(), seeds.size());
  }
  return 0;
}
