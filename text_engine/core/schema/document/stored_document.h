// The byte form in which the document store keeps one document, its writer and its reader.
//
//   count: VInt, then count times: field id (u32 LE), value
//   value: a type code byte and its payload
//     0 string   VInt length, UTF-8        1 u64 (8 LE)      2 i64 (8 LE)
//     3 facet    VInt length, encoded path 4 bytes: VInt length, bytes
//     5 date     i64 LE, nanoseconds (microseconds in store version 1)
//     6 f64      u64 LE order-preserving image (sign set: all bits inverted; else sign set)
//     7 extended one more code byte; 0 = pre-tokenized text: VInt length, its JSON text
//     8 JSON object text, no length (read only)  9 bool (one byte 0 or 1)
//     10 IPv6    16 octets in reverse order      11 null
//     12 array   VInt n, n values               13 object: VInt 2n, n times (code-0 key, value)
// doc/formats/stored-document.md describes the same layout.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "src/common/result.h"
#include "text_engine/common/io.h"
#include "text_engine/common/json_reader.h"
#include "text_engine/core/error/deserialize_error.h"
#include "text_engine/core/schema/document/compact_doc.h"
#include "text_engine/core/schema/document/value.h"

namespace brennox::schema::document {

// Containers in stored data nest at most this deep; deeper data is refused as corrupt.
inline constexpr int kMaxStoredNesting = 256;
// The version of the values this writer produces.
inline constexpr uint32_t kStoreVersion = 2;

// Writes complete values into a byte buffer (borrowed; it must outlive the serializer).
class BinaryValueSerializer {
 public:
  explicit BinaryValueSerializer(std::vector<uint8_t>& out) : out_(&out) {}
  // One value of any kind. Fails only on a count check of an array or object.
  common::IoResult<void> serialize_value(ReferenceValue value);
  // A type code and a length-prefixed payload (codes 0, 3 and 4).
  void serialize_with_type_code(uint8_t code, common::Bytes payload);

 private:
  std::vector<uint8_t>* out_;
};

// Writes stored documents into a byte buffer (borrowed).
class StoredDocumentWriter {
 public:
  explicit StoredDocumentWriter(std::vector<uint8_t>& out) : out_(&out) {}
  // Writes the values of `doc` whose field `is_stored` accepts, in the document's order. A
  // pre-tokenized text at the top level is written as its plain text.
  common::IoResult<void> write_document(const CompactDoc& doc,
                                        kovadb::FunctionRef<bool(FieldId)> is_stored);

 private:
  std::vector<uint8_t>* out_;
};

// Reads one value of stored data from the front of `reader`.
kovadb::Result<OwnedValue, error::DeserializeError> deserialize_owned_value(common::Bytes& reader,
                                                                            uint32_t store_version);

// Reads the (field, value) pairs of one stored document.
class StoredDocumentReader {
 public:
  // Reads the count ("Reach end of buffer while reading VInt" when it cannot).
  static kovadb::Result<StoredDocumentReader, error::DeserializeError> from_reader(
      common::Bytes reader, uint32_t store_version);
  uint64_t declared_count() const { return count_; }
  // The next pair, or nothing once `declared_count` pairs were read.
  kovadb::Result<std::optional<std::pair<FieldId, OwnedValue>>, error::DeserializeError>
  next_field_value();

 private:
  StoredDocumentReader(common::Bytes reader, uint64_t count, uint32_t version)
      : reader_(reader), count_(count), store_version_(version) {}
  common::Bytes reader_;
  uint64_t count_;
  uint64_t position_ = 0;
  uint32_t store_version_;
};

// Loads a stored document into a CompactDoc; bytes after the last value are not examined. A
// field id above 65535 is a corrupt document.
kovadb::Result<CompactDoc, error::DeserializeError> load_stored_document(common::Bytes bytes,
                                                                         uint32_t store_version);

// The order-preserving 64-bit image of a double and its inverse.
uint64_t f64_to_stored(double value);
double f64_from_stored(uint64_t stored);

}  // namespace brennox::schema::document
