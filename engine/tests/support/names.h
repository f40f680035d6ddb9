// The engine names most test files use, declared once in namespace quelm so
// that a test file names only what is particular to it.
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

}  // namespace quelm
