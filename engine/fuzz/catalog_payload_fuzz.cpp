// The catalog payload decoder, every version: what it accepts can be written
// again (as version 4), reads back, and writes the same bytes a second time;
// the catalog's own check agrees with applying the record.
#include "catalog/codec.h"
#include "catalog/state.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelm;
  using namespace quelm::catalog::codec;
  const auto record = decode_catalog_payload(ByteView(data, size));
  if (!record) return 0;

  fuzz::require_ok(check_encodable(*record), "a decoded catalog record may be written again");
  const Bytes bytes = encode_catalog_payload(*record);
  const auto again = decode_catalog_payload(bytes);
  fuzz::require_ok(again, "an encoded catalog record decodes");
  fuzz::require(encode_catalog_payload(*again) == bytes, "a catalog record survives encoding");

  // Onto an empty catalog and onto one that holds collection 1, so that new
  // schema versions meet a collection too.
  for (bool with_collection : {false, true}) {
    catalog::state::Catalog catalog;
    if (with_collection) {
      CatalogRecordWire::CreateCollection c;
      c.collection_id = 1;
      c.name = "c";
      c.schema_version = 1;
      c.fields = {schema::FieldDef{schema::FieldPath::single("id"), schema::Type(schema::Type::Kind::Int64), {}}};
      c.primary_field = "id";
      fuzz::require_ok(catalog.apply_record(CatalogRecordWire(std::move(c))), "collection 1 is created");
    }
    const bool allowed = catalog.check_record(*record).has_value();
    fuzz::require(catalog.apply_record(record->clone()).has_value() == allowed,
                  "the catalog's check agrees with applying the record");
  }
  return 0;
}
