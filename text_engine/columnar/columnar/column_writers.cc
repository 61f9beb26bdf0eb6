/*
 * Tracks which numerical type a column can take while values arrive, gives terms their ids, and
 * turns finished operation lists into blobs. Each column serializer replays its list through
 * collect_column, which fills a scratch vector with u64 or u128 codes and returns the matching
 * index input, and then writes index, values and index length in that order. Dictionary columns
 * first write their sorted terms, because the resulting ordinals replace the recorded ids. The
 * scratch buffers are shared, and the index input can borrow from them, so one column must be
 * written out before the next is collected.
 */
#include "text_engine/columnar/columnar/column_writers.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/columnar/column_values/compact_space.h"
#include "text_engine/columnar/column_values/u64_based.h"
#include "text_engine/sstable/writer.h"

namespace brennox::columnar {

namespace {

IoResult<void> write_u32(ByteSink& sink, uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  return sink.write_all(Bytes(b, 4));
}

// The column index, then the values written by `write_values`, then the index length.
template <typename W>
IoResult<void> write_frame(SerializableColumnIndex index, ByteSink& sink, W&& write_values) {
  // The length is known only after the index has been written, which is why it trails the values
  // and readers start from the end.
  KOVA_ASSIGN_OR_RETURN(uint32_t index_len, serialize_column_index(std::move(index), sink));
  KOVA_TRY(write_values());
  return write_u32(sink, index_len);
}

IoResult<void> write_u64_frame(SerializableColumnIndex index, std::span<const uint64_t> values,
                               ByteSink& sink) {
  return write_frame(std::move(index), sink, [&] {
    return serialize_u64_based_column_values(values, kDefaultCodecs, sink);
  });
}

}  // namespace

// Values 5 and -1 give I64, 5 and 2^63 give U64, and -1 with 2^63 gives F64, since neither integer
// type holds both.
NumericalType NumericalColumnWriter::numerical_type() const {
  if (forced) return forced_type;
  if (fits_i64) return NumericalType::kI64;
  if (fits_u64) return NumericalType::kU64;
  return NumericalType::kF64;
}

// Without a forced type F64 is accepted whatever was recorded, because integers can be converted
// to it when the column is written.
bool NumericalColumnWriter::is_type_accepted(NumericalType t) const {
  if (forced) return t == forced_type;
  switch (t) {
    case NumericalType::kI64:
      return fits_i64;
    case NumericalType::kU64:
      return fits_u64;
    case NumericalType::kF64:
      break;
  }
  return true;
}

// Values recorded earlier keep their own type in the list; they are converted on serialization.
// From here on the fits flags are no longer updated.
void NumericalColumnWriter::force(NumericalType t) {
  KOVA_CHECK(is_type_accepted(t), kTypeNotAccepted);
  forced = true;
  forced_type = t;
}

void NumericalColumnWriter::forbidden_input_type(NumericalType received) const {
  kovadb::throw_assertion_failure(fmt::format(fmt::runtime(kInputTypeForbidden),
                                              debug_name(forced_type), debug_name(received)));
}

// The flags only ever go from true to false, so the order of the values does not matter. A
// non-negative I64 changes neither flag.
void NumericalColumnWriter::update_compatible_types(NumericalValue value) {
  switch (value.type()) {
    case NumericalType::kI64:
      if (value.as_i64() < 0) fits_u64 = false;
      break;
    case NumericalType::kU64:
      // 2^63 - 1 itself already leaves the I64 range of this rule.
      if (value.as_u64() >= uint64_t{std::numeric_limits<int64_t>::max()}) fits_i64 = false;
      break;
    case NumericalType::kF64:
      fits_i64 = false;
      fits_u64 = false;
      break;
  }
}

void StrOrBytesColumnWriter::record_bytes(uint32_t row, std::span<const uint8_t> term,
                                          std::vector<stacker::SharedArenaHashMap>& dictionaries,
                                          stacker::MemoryArena& arena) {
  stacker::SharedArenaHashMap& dict = dictionaries[dictionary_id];
  // Read before the insert, so a new term gets the count of terms before it. Ids therefore run
  // from 0 without gaps, which lets serialize_dictionary use them as vector indexes.
  const uint32_t next_id = static_cast<uint32_t>(dict.len());
  uint32_t id = 0;
  dict.mutate_or_create<uint32_t>(term, arena, [&](std::optional<uint32_t> current) {
    id = current ? *current : next_id;
    return id;
  });
  column_writer.record(row, id, arena);
}

SerializableMultivalueIndex MultivaluedIndexBuilder::finish(uint32_t num_rows) {
  // Gives one offset more than there are rows with values, so each row's end is the next entry.
  // Two values in row 0 and one in row 3 give rows {0, 3} and offsets {0, 2, 3}. A second call
  // without reset would append another total.
  start_offsets_.push_back(total_num_vals_);
  SerializableMultivalueIndex index;
  index.doc_ids_with_values.non_null_row_ids =
      std::make_unique<SpanIterable<uint32_t>>(doc_ids_with_values_);
  index.doc_ids_with_values.num_rows = num_rows;
  index.start_offsets = std::make_unique<SpanIterable<uint32_t>>(start_offsets_);
  return index;
}

IoResult<void> serialize_numerical_column(Cardinality cardinality, uint32_t num_rows,
                                          NumericalType numerical_type,
                                          OperationIterator<NumericalValue> ops,
                                          ScratchBuffers& scratch, ByteSink& sink) {
  std::vector<uint64_t>& values = scratch.u64_values;
  values.clear();
  auto to_code = [numerical_type](const NumericalValue& v) -> uint64_t {
    switch (numerical_type) {
      case NumericalType::kI64:
        // A single F64 value clears both fits flags, so an integer column type chosen by
        // numerical_type never meets one here.
        KOVA_CHECK(v.type() != NumericalType::kF64, kUnreachable);
        // A U64 value may arrive here too. Its bits read correctly as int64_t because fits_i64
        // rules out values from 2^63 - 1 up.
        return MonotonicallyMappableToU64<int64_t>::to_u64(v.as_i64());
      case NumericalType::kU64:
        KOVA_CHECK(v.type() != NumericalType::kF64, kUnreachable);
        return v.as_u64();
      case NumericalType::kF64:
        break;
    }
    // Integers beyond 2^53 in magnitude may be rounded: 2^53 + 1 becomes 2^53.
    double d = v.type() == NumericalType::kF64   ? v.as_f64()
               : v.type() == NumericalType::kI64 ? static_cast<double>(v.as_i64())
                                                 : static_cast<double>(v.as_u64());
    return MonotonicallyMappableToU64<double>::to_u64(d);
  };
  // Has to run before the write below, since it is this walk that fills values through the
  // callback.
  SerializableColumnIndex index =
      collect_column(cardinality, num_rows, ops, scratch,
                     [&](const NumericalValue& v) { values.push_back(to_code(v)); });
  return write_u64_frame(std::move(index), values, sink);
}

IoResult<void> serialize_bool_column(Cardinality cardinality, uint32_t num_rows,
                                     OperationIterator<bool> ops, ScratchBuffers& scratch,
                                     ByteSink& sink) {
  std::vector<uint64_t>& values = scratch.u64_values;
  values.clear();
  SerializableColumnIndex index = collect_column(cardinality, num_rows, ops, scratch,
                                                 [&](bool v) { values.push_back(v ? 1 : 0); });
  return write_u64_frame(std::move(index), values, sink);
}

IoResult<void> serialize_ip_addr_column(Cardinality cardinality, uint32_t num_rows,
                                        OperationIterator<Ipv6Addr> ops, ScratchBuffers& scratch,
                                        ByteSink& sink) {
  std::vector<u128>& values = scratch.u128_values;
  values.clear();
  SerializableColumnIndex index =
      collect_column(cardinality, num_rows, ops, scratch, [&](const Ipv6Addr& v) {
        values.push_back(MonotonicallyMappableToU128<Ipv6Addr>::to_u128(v));
      });
  return write_frame(std::move(index), sink,
                     [&] { return serialize_u128_based_column_values(values, sink); });
}

// Ids follow first arrival and ordinals follow byte order. If "pear" got id 0 and "apple" id 1,
// the table holds apple, pear and the result is {1, 0}.
IoResult<std::vector<uint32_t>> serialize_dictionary(const stacker::SharedArenaHashMap& dictionary,
                                                     const stacker::MemoryArena& arena,
                                                     ByteSink& sink) {
  struct TermRef {
    std::span<const uint8_t> term;
    uint32_t id;
  };
  std::vector<TermRef> terms;
  terms.reserve(dictionary.len());
  dictionary.for_each(arena, [&](std::span<const uint8_t> key, stacker::Addr value) {
    terms.push_back(TermRef{key, arena.read<uint32_t>(value)});
  });
  // Compares unsigned bytes, and a prefix sorts before the longer term. The map holds each term
  // once, so there are no ties.
  std::sort(terms.begin(), terms.end(), [](const TermRef& a, const TermRef& b) {
    return std::lexicographical_compare(a.term.begin(), a.term.end(), b.term.begin(), b.term.end());
  });
  std::vector<uint32_t> ordinals(terms.size(), 0);
  sstable::VoidSSTableWriter writer(sink);
  for (size_t k = 0; k < terms.size(); ++k) {
    KOVA_TRY(writer.insert(Bytes(terms[k].term), std::monostate{}));
    KOVA_CHECK(terms[k].id < ordinals.size(), "term id outside its dictionary");
    ordinals[terms[k].id] = static_cast<uint32_t>(k);
  }
  KOVA_TRY(writer.finish());
  return ordinals;
}

IoResult<void> serialize_bytes_or_str_column(Cardinality cardinality, uint32_t num_rows,
                                             bool sort_values_within_row,
                                             const stacker::SharedArenaHashMap& dictionary,
                                             OperationIterator<uint32_t> ops,
                                             ScratchBuffers& scratch,
                                             const stacker::MemoryArena& arena, ByteSink& sink) {
  // Counts what passes through to the sink, which is how the dictionary's length is learned.
  common::CountingWriter counting(sink);
  KOVA_ASSIGN_OR_RETURN(std::vector<uint32_t> ordinals,
                        serialize_dictionary(dictionary, arena, counting));
  // Taken before the column frame goes through the same counter, so the footer covers the
  // dictionary alone.
  const uint64_t dictionary_len = counting.written_bytes();
  // The footer is a u32. The check comes after the dictionary was written, so on this error the
  // sink already holds its bytes.
  if (dictionary_len > std::numeric_limits<uint32_t>::max()) {
    return kovadb::unexpected(common::IoError(
        common::IoErrorKind::kInvalidInput,
        fmt::format("dictionary of {} bytes exceeds the 4 GiB a column can hold", dictionary_len)));
  }
  std::vector<uint64_t>& values = scratch.u64_values;
  values.clear();
  SerializableColumnIndex index =
      collect_column(cardinality, num_rows, ops, scratch, [&](uint32_t id) {
        KOVA_CHECK(id < ordinals.size(), "term id outside its dictionary");
        values.push_back(ordinals[id]);
      });
  // Other cardinalities have at most one value per row. The offsets were closed by finish inside
  // collect_column, so {0, 2, 3} sorts positions 0 to 2 and then 2 to 3. Sorting inside a row
  // leaves the counts alone, so the index stays valid, but it must happen before the values are
  // written.
  if (sort_values_within_row && cardinality == Cardinality::kMultivalued) {
    std::span<const uint32_t> starts = scratch.multivalued.start_offsets();
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
      std::sort(values.begin() + starts[k], values.begin() + starts[k + 1]);
    }
  }
  KOVA_TRY(write_u64_frame(std::move(index), values, counting));
  // Written last, after the frame's own index length, so that open_column_bytes finds it first.
  return write_u32(counting, static_cast<uint32_t>(dictionary_len));
}

}  // namespace brennox::columnar
