/*
 * Collects a field's terms in a hash table while documents are indexed, and replays them into the
 * field serializer when the segment is written. Tokens, from a token stream or from the ASCII
 * splitter, first join a small batch with their key and hash ready; record_pending then updates
 * the recorder stored in each term's table entry, whose occurrence list lives in a second arena. A
 * batch does not remember its document, so it is emptied before a text value ends. On writing,
 * each recorder is read back from its address and its list decoded into write_doc calls between
 * new_term and close_term. Path ids are handed out in order of arrival and later mapped to ranks
 * in byte order, which the JSON writer turns back into paths.
 */
#include "text_engine/core/postings/postings_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <numeric>

#include "src/common/check.h"
#include "text_engine/common/binary.h"
#include "text_engine/core/postings/serializer.h"
#include "text_engine/core/schema/term.h"

namespace brennox::postings {

// --- path registry ---

uint32_t PathToUnorderedId::insert_new_path(std::string_view path) {
  // The id is the number of paths so far. Ids stay dense from 0 only if each call adds an entry,
  // so the path must not be registered yet; unordered_id_to_ordered_id uses the ids as indexes.
  const uint32_t id = static_cast<uint32_t>(ids_.size());
  ids_.emplace(std::string(path), id);
  return id;
}

namespace {
// (path, unordered id) pairs in path byte order.
template <typename Map>
std::vector<std::pair<std::string_view, uint32_t>> sorted_paths(const Map& ids) {
  // The views borrow the map's own keys, so the result is good only while the map lives and keeps
  // its entries.
  std::vector<std::pair<std::string_view, uint32_t>> out;
  out.reserve(ids.size());
  for (const auto& [path, id] : ids) out.emplace_back(path, id);
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

// Indexed by unordered id, giving the rank. With "b" registered first (id 0) and "a" second (id
// 1), the sorted order is a, b and the result is {1, 0}.
std::vector<uint32_t> PathToUnorderedId::unordered_id_to_ordered_id() const {
  std::vector<uint32_t> ranks(ids_.size());
  const auto sorted = sorted_paths(ids_);
  for (size_t rank = 0; rank < sorted.size(); ++rank) {
    ranks[sorted[rank].second] = static_cast<uint32_t>(rank);
  }
  return ranks;
}

// Uses the same sort as unordered_id_to_ordered_id, so position r here is the path whose rank is
// r. The views point into the registry, which must outlive them.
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
  // The result points into the lender's buffer: the next read_list with the same lender overwrites
  // it, so one list must be fully decoded before another is read.
  buffers.bytes.clear();
  list.read_to_end(arena, buffers.bytes);
  return common::Bytes(buffers.bytes.data(), buffers.bytes.size());
}
}  // namespace

void DocIdRecorder::serialize(const stacker::MemoryArena& arena, FieldSerializer& serializer,
                              BufferLender& buffers) const {
  common::Bytes list = read_list(stack, arena, buffers);
  // The list holds document deltas, and starting from 0 makes the first one the document id
  // itself: 5, 3, 10 decodes to documents 5, 8, 18.
  uint32_t doc = 0;
  while (!list.empty()) {
    doc += common::read_vint_u32(list);
    serializer.write_doc(doc, 0, {});
  }
}

void TermFrequencyRecorder::serialize(const stacker::MemoryArena& arena,
                                      FieldSerializer& serializer, BufferLender& buffers) const {
  common::Bytes list = read_list(stack, arena, buffers);
  // The list alternates document delta and frequency. Bytes 4, 2, 3 with current_tf = 1 decode to
  // document 4 with frequency 2, then document 7 with frequency 1.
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
  // Each document is a delta followed by its positions plus one, closed by a 0; the shift by one
  // keeps position 0 apart from that end mark. The values 4, 3, 6, 0, 2, 1 give document 4 with
  // positions 2 and 5 (deltas 2, 3), then document 6 with position 0. The latest document has no
  // closing 0, so the inner loop also stops at the end of the list.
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

// --- ASCII splitting ---

namespace {

// Entries from 128 on stay false. The table has 256 of them so that any byte can be an index
// without a range check.
constexpr std::array<bool, 256> kAsciiAlnum = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 128; ++c) {
    table[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  return table;
}();

// The first byte in memory lands in the lowest bits on every host, which the shifts, masks and
// hash steps of add_pending_ascii depend on. memcpy permits unaligned addresses.
uint64_t load_u64_le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

void store_u64_le(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// The eight bytes with 'A'..'Z' turned into 'a'..'z'; other bytes stay as they are.
uint64_t ascii_lower_u64(uint64_t w) {
  // Clearing the top bit of each byte keeps the sums below from carrying into the next byte, as
  // the largest is 0x7F + 0x3F = 0xBE. 'A' gives 0x41 + 0x3F = 0x80 and is caught, '@' gives 0x7F
  // and is not; 'Z' + 0x25 is 0x7F, '[' + 0x25 is 0x80. The mark 0x80 shifted to 0x20 turns 0x41
  // into 0x61.
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t low7 = w & kLow7;
  const uint64_t at_least_a = low7 + 0x3F3F3F3F3F3F3F3FULL;  // high bit set from 'A' on
  const uint64_t past_z = low7 + 0x2525252525252525ULL;      // high bit set from '[' on
  const uint64_t upper = at_least_a & ~past_z & ~w & kHigh;  // only bytes below 0x80
  return w | (upper >> 2);                                   // 0x80 >> 2 is the case bit
}

}  // namespace

// --- specialised writers ---

template <typename Recorder>
void SpecializedPostingsWriter<Recorder>::index_tokens(uint32_t doc,
                                                       tokenizer_api::TokenStream& tokens,
                                                       IndexingTerm& term, IndexingContext& ctx,
                                                       IndexingPosition& pos) {
  const std::span<const uint8_t> prefix = term.serialized_term();
  const stacker::SharedArenaHashMap& map = ctx.term_index.map();
  PendingTerms& pending = pending_;
  const uint32_t start_of_value = pos.end_position;
  uint32_t end = start_of_value;
  uint32_t count = 0;
  while (tokens.advance()) {
    const tokenizer_api::Token& token = tokens.token();
    // Skipped before anything is updated, so an overlong token moves neither the count nor the
    // end.
    if (token.text.size() > kMaxTokenLen) continue;
    const uint32_t start = start_of_value + static_cast<uint32_t>(token.position);
    // A maximum, because a token may span several positions and a later one may end before an
    // earlier one.
    end = std::max(end, start + static_cast<uint32_t>(token.position_length));
    ++count;

    // The term's key: the prefix, then the token, cut as the table cuts keys.
    const size_t key_len =
        std::min(prefix.size() + token.text.size(), stacker::SharedArenaHashMap::kMaxKeyLen);
    const size_t key_start = pending.keys_len;
    if (pending.keys.size() < key_start + key_len) {
      // Growing may move the buffer, so the key pointer is taken only afterwards, and the batch
      // keeps offsets (key_end) instead of pointers.
      pending.keys.resize(std::max(2 * pending.keys.size(), key_start + key_len));
    }
    uint8_t* key = pending.keys.data() + key_start;
    std::memcpy(key, prefix.data(), prefix.size());
    if (key_len > prefix.size()) {
      std::memcpy(key + prefix.size(), token.text.data(), key_len - prefix.size());
    }
    pending.keys_len = key_start + key_len;
    const uint32_t hash = stacker::SharedArenaHashMap::hash_key({key, key_len});
    map.prefetch_cell(hash);
    const size_t i = pending.len++;
    pending.key_end[i] = static_cast<uint32_t>(pending.keys_len);
    pending.hash[i] = hash;
    pending.position[i] = start;
    // Checked after each addition, so the next token finds a free slot in the fixed arrays. A
    // single long key may overshoot kFlushBytes; it is then recorded at once.
    if (pending.len == PendingTerms::kCapacity || pending.keys_len >= PendingTerms::kFlushBytes) {
      record_pending(doc, ctx);
    }
  }
  // The rest must be recorded now, since the next value may belong to another document.
  record_pending(doc, ctx);
  pos.num_tokens += count;
  // The extra one keeps the last token of this value and the first of the next from being
  // neighbours: one-position tokens at 0, 1, 2 give end 3, and the next value starts at 4. A value
  // without tokens still moves the position by one.
  pos.end_position = end + 1;
}

template <typename Recorder>
bool SpecializedPostingsWriter<Recorder>::index_ascii_text(uint32_t doc, std::string_view text,
                                                           uint64_t length_limit,
                                                           IndexingTerm& term, IndexingContext& ctx,
                                                           IndexingPosition& pos) {
  const std::span<const uint8_t> prefix = term.serialized_term();
  // Refused before anything is changed, so the caller can still use index_text. The limit lets the
  // whole prefix fit into the first key word with room for token bytes.
  if (prefix.empty() || prefix.size() > IndexingTerm::kHeaderLen) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const uint32_t start_of_value = pos.end_position;
  uint32_t end = start_of_value;
  uint32_t count = 0;
  uint32_t next_position = 0;  // counts the dropped tokens too
  size_t i = 0;
  while (true) {
    while (i < n && !kAsciiAlnum[s[i]]) ++i;
    if (i >= n) break;
    const size_t begin = i;
    while (i < n && kAsciiAlnum[s[i]]) ++i;
    const size_t len = i - begin;
    // The position is taken before the length test, so in "a", an overlong run, "b" the last token
    // gets position 2.
    const uint32_t position = start_of_value + next_position++;
    // A limit of 40 keeps 39 bytes and drops 40. A dropped run at the end of the text does not
    // extend `end`, which only kept tokens move.
    if (len >= length_limit || len > kMaxTokenLen) continue;
    end = std::max(end, position + 1);
    ++count;
    add_pending_ascii(doc, prefix, s + begin, len, s + n, position, ctx);
  }
  record_pending(doc, ctx);
  pos.num_tokens += count;
  pos.end_position = end + 1;
  return true;
}

template <typename Recorder>
void SpecializedPostingsWriter<Recorder>::add_pending_ascii(
    uint32_t doc, std::span<const uint8_t> prefix, const uint8_t* token, size_t len,
    const uint8_t* readable_end, uint32_t position, IndexingContext& ctx) {
  PendingTerms& pending = pending_;
  const size_t p = prefix.size();  // 1 to 5: the key is at most 65,535 bytes
  const size_t key_len = p + len;
  const size_t words = (key_len + 7) / 8;
  const size_t key_start = pending.keys_len;
  // The key is written in whole words, so up to 7 bytes past its end.
  if (pending.keys.size() < key_start + 8 * words) {
    // Room is made for whole words, but keys_len later advances by key_len only, so the next key
    // overwrites the padding. A key of 11 bytes writes 16 and uses 11.
    pending.keys.resize(std::max(2 * pending.keys.size(), key_start + 8 * words));
  }
  uint8_t* key = pending.keys.data() + key_start;
  uint32_t hash;
  // Word 0 is the prefix and the token's first bytes; word j > 0 the token's bytes from
  // 8 j - p on. Reading whole words reads past the token: near the end of the text the token
  // goes through a zeroed copy first.
  // The hash is mixed from the words in registers, not read back from the key just written
  // (that would stall on the store buffer).
  constexpr size_t kCopyLimit = 64;
  uint8_t copy[kCopyLimit + 8];
  // Bytes read from the token's start: the last word ends at 8 * words - p, and word 0 loads a
  // full 8 bytes even if the key is shorter. With p = 5 and len = 6 the key has 11 bytes in 2
  // words, and 11 bytes are read.
  const size_t read_len = std::max<size_t>(8, 8 * words - p);
  if (static_cast<size_t>(readable_end - token) < read_len && len <= kCopyLimit) {
    std::memset(copy, 0, sizeof copy);
    std::memcpy(copy, token, len);
    token = copy;
    readable_end = copy + sizeof copy;
  }
  // Fails only for a token of more than 64 bytes close to the end of the text; shorter ones have
  // been moved to the copy, which is long enough.
  if (static_cast<size_t>(readable_end - token) >= read_len) {
    uint64_t prefix_word = 0;
    for (size_t b = 0; b < p; ++b) prefix_word |= uint64_t{prefix[b]} << (8 * b);
    // The hash must equal hash_key over the same key bytes, length included: the same term may
    // also arrive through index_tokens or the bytewise branch below and has to find the same table
    // entry.
    uint32_t h = stacker::kArenaHashSeed ^ static_cast<uint32_t>(key_len);
    size_t remaining = key_len;
    for (size_t j = 0;; ++j) {
      // The shift pushes the last p bytes of the loaded token word out; word 1 loads them again.
      // With p = 5, word 0 carries token bytes 0 to 2 and word 1 starts at token + 3.
      uint64_t w = j == 0 ? prefix_word | (ascii_lower_u64(load_u64_le(token)) << (8 * p))
                          : ascii_lower_u64(load_u64_le(token + 8 * j - p));
      store_u64_le(key + 8 * j, w);
      if (remaining >= 8) {
        h = stacker::murmur2_mix(stacker::murmur2_mix(h, static_cast<uint32_t>(w)),
                                 static_cast<uint32_t>(w >> 32));
        remaining -= 8;
        // A key that is a multiple of 8 bytes long ends here; another round would read and write a
        // word beyond the checked sizes.
        if (remaining == 0) break;
        continue;
      }
      // The last, partial word: a full lower half is mixed first, then 1 to 3 bytes may be left
      // for the tail.
      if (remaining >= 4) {
        h = stacker::murmur2_mix(h, static_cast<uint32_t>(w));
        w >>= 32;
        remaining -= 4;
      }
      if (remaining > 0) {
        // The mask removes what was loaded after the token, such as the following text; otherwise
        // one term would hash differently depending on what comes next. With 3 bytes left it is
        // 0xFFFFFF.
        h = stacker::murmur2_tail(
            h, static_cast<uint32_t>(w) & ((uint32_t{1} << (8 * remaining)) - 1));
      }
      break;
    }
    hash = stacker::murmur2_finish(h);
  } else {
    // A long token at the very end of the text: byte by byte.
    std::memcpy(key, prefix.data(), p);
    for (size_t b = 0; b < len; ++b) {
      const uint8_t c = token[b];
      key[p + b] = c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c;
    }
    hash = stacker::SharedArenaHashMap::hash_key({key, key_len});
  }
  pending.keys_len = key_start + key_len;
  ctx.term_index.map().prefetch_cell(hash);
  const size_t i = pending.len++;
  pending.key_end[i] = static_cast<uint32_t>(pending.keys_len);
  pending.hash[i] = hash;
  pending.position[i] = position;
  if (pending.len == PendingTerms::kCapacity || pending.keys_len >= PendingTerms::kFlushBytes) {
    record_pending(doc, ctx);
  }
}

template <typename Recorder>
void SpecializedPostingsWriter<Recorder>::record_pending(uint32_t doc, IndexingContext& ctx) {
  PendingTerms& pending = pending_;
  const size_t n = pending.len;
  stacker::SharedArenaHashMap& map = ctx.term_index.map();
  stacker::MemoryArena& entries = ctx.term_index.arena();
  stacker::MemoryArena& lists = ctx.arena;
  // The cells were requested while the keys were built; now the entries they point to.
  for (size_t i = 0; i < n; ++i) {
    const auto entry_len = static_cast<uint32_t>(2 + pending.key(i).size() + sizeof(Recorder));
    map.prefetch_entry(pending.hash[i], entries, entry_len);
  }
  // The terms already in the table, and the tails of their lists.
  for (size_t i = 0; i < n; ++i) {
    const std::optional<stacker::Addr> found =
        map.get_hashed(pending.key(i), pending.hash[i], entries);
    // Null marks a term that is not in the table yet, which the recording pass below handles
    // separately.
    pending.value_addr[i] = found ? found->raw() : stacker::Addr::kNull;
    if (!found) continue;
    const stacker::Addr tail = entries.read<Recorder>(*found).stack.write_pos;
    // The second argument asks for the line for writing, as the next occurrence is appended there.
    if (!tail.is_null()) __builtin_prefetch(lists.ptr(tail), 1);
  }
  // Recording, in token order. An entry never moves once created, so the addresses found
  // above stay valid while later terms are inserted; a term first met in this batch is
  // looked up again, since an earlier pending token may just have created it.
  for (size_t i = 0; i < n; ++i) {
    ++total_num_tokens_;
    const stacker::Addr value_addr(pending.value_addr[i]);
    if (!value_addr.is_null()) {
      // The recorder is a copy and must be written back, or the occurrence is lost. Reading it
      // anew for each token lets a term that comes twice in the batch see its first update.
      Recorder r = entries.read<Recorder>(value_addr);
      add_occurrence(r, doc, pending.position[i], lists);
      entries.write_at<Recorder>(value_addr, r);
      continue;
    }
    map.mutate_or_create_hashed<Recorder>(
        pending.key(i), pending.hash[i], entries, [&](std::optional<Recorder> current) {
          return updated(current, doc, pending.position[i], lists);
        });
  }
  // The key buffer keeps its size for the next batch; only the two lengths mark it as empty.
  pending.len = 0;
  pending.keys_len = 0;
}

template <typename Recorder>
common::IoResult<void> SpecializedPostingsWriter<Recorder>::serialize_one_term(
    std::span<const uint8_t> term_bytes, stacker::Addr recorder_addr, BufferLender& buffers,
    const IndexingContext& ctx, FieldSerializer& serializer) {
  // The record is read as whatever type is asked for, so Recorder must be the type that wrote it
  // at this address.
  const Recorder recorder = ctx.term_index.arena().read<Recorder>(recorder_addr);
  // A recorder that does not know its document count announces 0.
  KOVA_TRY(serializer.new_term(term_bytes, recorder.term_doc_freq().value_or(0),
                               Recorder::kRecordsTermFreq));
  recorder.serialize(ctx.arena, serializer, buffers);
  return serializer.close_term();
}

template <typename Recorder>
common::IoResult<void> SpecializedPostingsWriter<Recorder>::serialize(
    std::span<const TermEntry> terms, std::span<const std::string_view>, const IndexingContext& ctx,
    FieldSerializer& serializer) {
  // One lender serves all terms, so its buffers are reused instead of being allocated per term.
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
  // The first kHeader bytes are only a placeholder: term_key below starts after them, so the
  // serializer receives the path, the end mark, the type code and the value.
  std::vector<uint8_t> key = {0, 0, 0, 0, static_cast<uint8_t>(schema::Type::kJson)};
  size_t path_len = kHeader;
  // No entry has been seen yet, so the first one builds its path.
  uint32_t prev_path_id = UINT32_MAX;
  for (const TermEntry& entry : terms) {
    // The terms come sorted by path rank, so the path part is rebuilt only when the rank changes.
    // Path "a" makes path_len 5 + 1 + 1 = 7.
    if (entry.ordered_path_id != prev_path_id) {
      KOVA_CHECK(entry.ordered_path_id < paths.size(), "JSON path rank outside the path list");
      const std::string_view path = paths[entry.ordered_path_id];
      // A zero byte inside the path would look like its end mark and make the key ambiguous.
      KOVA_CHECK(path.find('\0') == std::string_view::npos,
                 "assertion failed: !bytes.contains(&JSON_END_OF_PATH)");
      key.resize(kHeader);
      key.insert(key.end(), path.begin(), path.end());
      key.push_back(kJsonEndOfPath);
      path_len = key.size();
      prev_path_id = entry.ordered_path_id;
    }
    // Cuts off the previous term's bytes but keeps the path part.
    key.resize(path_len);
    key.insert(key.end(), entry.bytes, entry.bytes + entry.len);
    // Must come before key[path_len] is read, since an entry without bytes leaves nothing at that
    // index.
    KOVA_CHECK(key.size() > path_len, "JSON term without a value type");
    const auto type = schema::type_from_code(key[path_len]);
    KOVA_CHECK(type.has_value(), "The term has an invalid type code");
    const std::span<const uint8_t> term_key(key.data() + kHeader, key.size() - kHeader);
    // The recorder type has to match the one used for recording: index_text stores texts with
    // Recorder, subscribe stores its terms with DocIdRecorder. A text term must therefore have
    // come in through index_text.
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

// The member templates are defined in this file and the header declares these instances extern, so
// a new recorder needs its lines in both places.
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
      // Leaves the switch for the documents-only writer at the end, which also serves a value
      // outside the enumerators.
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
