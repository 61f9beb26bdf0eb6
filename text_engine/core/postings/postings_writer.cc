#include "text_engine/core/postings/postings_writer.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "src/common/check.h"
#include "text_engine/common/binary.h"
#include "text_engine/core/postings/serializer.h"
#include "text_engine/core/schema/term.h"

namespace brennox::postings {

// --- path registry ---

uint32_t PathToUnorderedId::insert_new_path(std::string_view path) {
  const uint32_t id = static_cast<uint32_t>(ids_.size());
  ids_.emplace(std::string(path), id);
  return id;
}

namespace {
// (path, unordered id) pairs in path byte order.
template <typename Map>
std::vector<std::pair<std::string_view, uint32_t>> sorted_paths(const Map& ids) {
  std::vector<std::pair<std::string_view, uint32_t>> out;
  out.reserve(ids.size());
  for (const auto& [path, id] : ids) out.emplace_back(path, id);
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

std::vector<uint32_t> PathToUnorderedId::unordered_id_to_ordered_id() const {
  std::vector<uint32_t> ranks(ids_.size());
  const auto sorted = sorted_paths(ids_);
  for (size_t rank = 0; rank < sorted.size(); ++rank) {
    ranks[sorted[rank].second] = static_cast<uint32_t>(rank);
  }
  return ranks;
}

std::vector<std::string_view> PathToUnorderedId::ordered_id_to_path() const {
  std::vector<std::string_view> paths;
  paths.reserve(ids_.size());
  for (const auto& [path, id] : sorted_paths(ids_)) paths.push_back(path);
  return paths;
}

// --- recorders ---

namespace {
// The list of a recorder, copied out whole into the lender's byte buffer.
common::Bytes read_list(const stacker::ExpUnrolledLinkedList& list,
                        const stacker::MemoryArena& arena, BufferLender& buffers) {
  buffers.bytes.clear();
  list.read_to_end(arena, buffers.bytes);
  return common::Bytes(buffers.bytes.data(), buffers.bytes.size());
}
}  // namespace

void DocIdRecorder::serialize(const stacker::MemoryArena& arena, FieldSerializer& serializer,
                              BufferLender& buffers) const {
  common::Bytes list = read_list(stack, arena, buffers);
  uint32_t doc = 0;
  while (!list.empty()) {
    doc += common::read_vint_u32(list);
    serializer.write_doc(doc, 0, {});
  }
}

void TermFrequencyRecorder::serialize(const stacker::MemoryArena& arena,
                                      FieldSerializer& serializer, BufferLender& buffers) const {
  common::Bytes list = read_list(stack, arena, buffers);
  uint32_t doc = 0;
  while (!list.empty()) {
    doc += common::read_vint_u32(list);
    // The latest document's frequency is not in the list.
    const uint32_t tf = list.empty() ? current_tf : common::read_vint_u32(list);
    serializer.write_doc(doc, tf, {});
  }
}

void TfAndPositionRecorder::serialize(const stacker::MemoryArena& arena,
                                      FieldSerializer& serializer, BufferLender& buffers) const {
  common::Bytes list = read_list(stack, arena, buffers);
  std::vector<uint32_t>& deltas = buffers.u32s;
  uint32_t doc = 0;
  while (!list.empty()) {
    doc += common::read_vint_u32(list);
    deltas.clear();
    uint32_t prev = 0;
    while (!list.empty()) {
      const uint32_t v = common::read_vint_u32(list);
      if (v == 0) break;
      // v is position + 1; the first delta is the position itself.
      deltas.push_back(v - 1 - prev);
      prev = v - 1;
    }
    serializer.write_doc(doc, static_cast<uint32_t>(deltas.size()), deltas);
  }
}

// --- specialised writers ---

template <typename Recorder>
void SpecializedPostingsWriter<Recorder>::index_tokens(uint32_t doc,
                                                       tokenizer_api::TokenStream& tokens,
                                                       IndexingTerm& term, IndexingContext& ctx,
                                                       IndexingPosition& pos) {
  const size_t prefix_len = term.len_value_bytes();
  const uint32_t start_of_value = pos.end_position;
  uint32_t end = start_of_value;
  uint32_t count = 0;
  while (tokens.advance()) {
    const tokenizer_api::Token& token = tokens.token();
    if (token.text.size() > kMaxTokenLen) continue;
    term.truncate_value_bytes(prefix_len);
    term.append_bytes(token.text);
    const uint32_t start = start_of_value + static_cast<uint32_t>(token.position);
    end = std::max(end, start + static_cast<uint32_t>(token.position_length));
    record(doc, start, term, ctx);
    ++count;
  }
  pos.num_tokens += count;
  pos.end_position = end + 1;
  term.truncate_value_bytes(prefix_len);
}

template <typename Recorder>
common::IoResult<void> SpecializedPostingsWriter<Recorder>::serialize_one_term(
    std::span<const uint8_t> term_bytes, stacker::Addr recorder_addr, BufferLender& buffers,
    const IndexingContext& ctx, FieldSerializer& serializer) {
  const Recorder recorder = ctx.term_index.arena().read<Recorder>(recorder_addr);
  KOVA_TRY(serializer.new_term(term_bytes, recorder.term_doc_freq().value_or(0),
                               Recorder::kRecordsTermFreq));
  recorder.serialize(ctx.arena, serializer, buffers);
  return serializer.close_term();
}

template <typename Recorder>
common::IoResult<void> SpecializedPostingsWriter<Recorder>::serialize(
    std::span<const TermEntry> terms, std::span<const std::string_view>, const IndexingContext& ctx,
    FieldSerializer& serializer) {
  BufferLender buffers;
  for (const TermEntry& entry : terms) {
    KOVA_TRY(serialize_one_term(entry.term_bytes(), entry.recorder_addr, buffers, ctx, serializer));
  }
  return {};
}

// --- JSON writers ---

namespace {
constexpr uint8_t kJsonEndOfPath = 0;
}  // namespace

template <typename Recorder>
common::IoResult<void> JsonPostingsWriter<Recorder>::serialize(
    std::span<const TermEntry> terms, std::span<const std::string_view> paths,
    const IndexingContext& ctx, FieldSerializer& serializer) {
  constexpr size_t kHeader = IndexingTerm::kHeaderLen;
  BufferLender buffers;
  std::vector<uint8_t> key = {0, 0, 0, 0, static_cast<uint8_t>(schema::Type::kJson)};
  size_t path_len = kHeader;
  uint32_t prev_path_id = UINT32_MAX;
  for (const TermEntry& entry : terms) {
    if (entry.ordered_path_id != prev_path_id) {
      KOVA_CHECK(entry.ordered_path_id < paths.size(), "JSON path rank outside the path list");
      const std::string_view path = paths[entry.ordered_path_id];
      KOVA_CHECK(path.find('\0') == std::string_view::npos,
                 "assertion failed: !bytes.contains(&JSON_END_OF_PATH)");
      key.resize(kHeader);
      key.insert(key.end(), path.begin(), path.end());
      key.push_back(kJsonEndOfPath);
      path_len = key.size();
      prev_path_id = entry.ordered_path_id;
    }
    key.resize(path_len);
    key.insert(key.end(), entry.bytes, entry.bytes + entry.len);
    KOVA_CHECK(key.size() > path_len, "JSON term without a value type");
    const auto type = schema::type_from_code(key[path_len]);
    KOVA_CHECK(type.has_value(), "The term has an invalid type code");
    const std::span<const uint8_t> term_key(key.data() + kHeader, key.size() - kHeader);
    if (*type == schema::Type::kStr) {
      KOVA_TRY(SpecializedPostingsWriter<Recorder>::serialize_one_term(
          term_key, entry.recorder_addr, buffers, ctx, serializer));
    } else {
      KOVA_TRY(SpecializedPostingsWriter<DocIdRecorder>::serialize_one_term(
          term_key, entry.recorder_addr, buffers, ctx, serializer));
    }
  }
  return {};
}

template class SpecializedPostingsWriter<DocIdRecorder>;
template class SpecializedPostingsWriter<TermFrequencyRecorder>;
template class SpecializedPostingsWriter<TfAndPositionRecorder>;
template class JsonPostingsWriter<DocIdRecorder>;
template class JsonPostingsWriter<TermFrequencyRecorder>;
template class JsonPostingsWriter<TfAndPositionRecorder>;

namespace {
template <template <typename> class Writer>
std::unique_ptr<PostingsWriter> writer_for_option(schema::IndexRecordOption option) {
  switch (option) {
    case schema::IndexRecordOption::kBasic:
      break;
    case schema::IndexRecordOption::kWithFreqs:
      return std::make_unique<Writer<TermFrequencyRecorder>>();
    case schema::IndexRecordOption::kWithFreqsAndPositions:
      return std::make_unique<Writer<TfAndPositionRecorder>>();
  }
  return std::make_unique<Writer<DocIdRecorder>>();
}
}  // namespace

std::unique_ptr<PostingsWriter> postings_writer_for_field(const schema::FieldEntry& entry) {
  const schema::FieldType& type = entry.field_type();
  switch (type.kind()) {
    case schema::FieldTypeKind::kStr: {
      const auto& indexing = type.text_options()->indexing;
      return writer_for_option<SpecializedPostingsWriter>(
          indexing ? indexing->record : schema::IndexRecordOption::kBasic);
    }
    case schema::FieldTypeKind::kJsonObject: {
      const auto& indexing = type.json_object_options()->indexing;
      return writer_for_option<JsonPostingsWriter>(indexing ? indexing->record
                                                            : schema::IndexRecordOption::kBasic);
    }
    default:
      return std::make_unique<SpecializedPostingsWriter<DocIdRecorder>>();
  }
}

}  // namespace brennox::postings
