// The engine and fixture names most test files use, declared once in
// namespace quelm so that a test file names only what is particular to it.
#pragma once

#include "catalog/codec.h"
#include "db/database.h"
#include "index.h"
#include "query/ast.h"
#include "record/payload_v2.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "schema.h"
#include "segments/header.h"
#include "segments/reader.h"
#include "superblock.h"
#include "support/engine_fixtures.h"
#include "support/fault_store.h"
#include "support/format_fault.h"
#include "support/log_builder.h"
#include "support/temp_file.h"

namespace quelm {

using catalog::codec::CatalogRecordWire;
using db::Database;
using db::PendingSegment;
using index::IndexEntry;
using index::IndexOp;
using query::ast::OrderBy;
using query::ast::OrderDirection;
using query::ast::Predicate;
using query::ast::Query;
using record::payload_v2::RecordOp;
using record::row_value::Row;
using record::row_value::RowValue;
using record::scalar::ScalarValue;
using schema::Constraint;
using schema::FieldDef;
using schema::FieldPath;
using schema::IndexDef;
using schema::IndexKind;
using schema::Type;
using segments::header::SegmentHeader;
using segments::header::SegmentType;
using segments::reader::SegmentMeta;
using superblock::Superblock;

// Fixtures shared by many tests.
using testing::FaultCounters;
using testing::FaultPlan;
using testing::FaultStore;
using testing::I64;
using testing::LogBuilder;
using testing::STR;
using testing::TempDir;
using testing::TempFile;
using testing::create_collection;
using testing::expect_format_fault;
using testing::expect_same_state;
using testing::fetch;
using testing::field;
using testing::format_error_of;
using testing::i64;
using testing::index_def;
using testing::insert_item_payload;
using testing::key_of;
using testing::memory_db;
using testing::must;
using testing::new_schema_version;
using testing::non_unique;
using testing::open_db;
using testing::path;
using testing::read_file;
using testing::record_payload;
using testing::reopen;
using testing::store_len;
using testing::text;
using testing::unique;
using testing::write_file;

}  // namespace quelm
