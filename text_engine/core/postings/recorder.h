// The per-term accumulators of in-memory postings, one kind per index record option. A
// recorder is a plain value stored inside its term's table entry; its bytes grow in a list in
// the indexing context's arena. Every integer in a list is a u32 VInt.
//
//   DocIdRecorder           per document: delta
//   TermFrequencyRecorder   per document: delta, then tf for every document but the latest
//                           (whose tf stays in current_tf until serialisation)
//   TfAndPositionRecorder   per document: delta, position + 1 per occurrence, then 0x80 as the
//                           end marker for every document but the latest
//
// The delta of a document is its id minus the previous document of the term (mod 2^32); the
// first document's delta is its id.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "text_engine/common/io.h"
#include "text_engine/stacker/expull.h"
#include "text_engine/stacker/memory_arena.h"

namespace brennox::postings {

class FieldSerializer;

// Buffers reused for every term of one serialisation.
struct BufferLender {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> u32s;
};

// Appends the delta of `doc` to the list and makes it the current document.
inline void append_doc_delta(stacker::ExpUnrolledLinkedList& stack, uint32_t& current_doc,
                             uint32_t doc, stacker::MemoryArena& arena) {
  stacker::ExpUnrolledLinkedListWriter(stack, arena).write_u32_vint(doc - current_doc);
  current_doc = doc;
}

struct DocIdRecorder {
  static constexpr bool kRecordsTermFreq = false;

  stacker::ExpUnrolledLinkedList stack;
  uint32_t current_doc = 0;

  void new_doc(uint32_t doc, stacker::MemoryArena& arena) {
    append_doc_delta(stack, current_doc, doc, arena);
  }
  void record_position(uint32_t, stacker::MemoryArena&) {}
  void close_doc(stacker::MemoryArena&) {}
  // Terms of this recorder are opened with a document frequency of 0.
  std::optional<uint32_t> term_doc_freq() const { return std::nullopt; }

  // Replays the list into the open term of `serializer`.
  void serialize(const stacker::MemoryArena& arena, FieldSerializer& serializer,
                 BufferLender& buffers) const;
};

struct TermFrequencyRecorder {
  static constexpr bool kRecordsTermFreq = true;

  stacker::ExpUnrolledLinkedList stack;
  uint32_t current_doc = 0;
  uint32_t current_tf = 0;
  uint32_t doc_freq = 0;

  void new_doc(uint32_t doc, stacker::MemoryArena& arena) {
    append_doc_delta(stack, current_doc, doc, arena);
    ++doc_freq;
  }
  void record_position(uint32_t, stacker::MemoryArena&) { ++current_tf; }
  void close_doc(stacker::MemoryArena& arena) {
    stacker::ExpUnrolledLinkedListWriter(stack, arena).write_u32_vint(current_tf);
    current_tf = 0;
  }
  std::optional<uint32_t> term_doc_freq() const { return doc_freq; }

  void serialize(const stacker::MemoryArena& arena, FieldSerializer& serializer,
                 BufferLender& buffers) const;
};

struct TfAndPositionRecorder {
  static constexpr bool kRecordsTermFreq = true;
  static constexpr uint8_t kEndOfDocument = 0x80;  // VInt 0

  stacker::ExpUnrolledLinkedList stack;
  uint32_t current_doc = 0;
  uint32_t doc_freq = 0;

  void new_doc(uint32_t doc, stacker::MemoryArena& arena) {
    append_doc_delta(stack, current_doc, doc, arena);
    ++doc_freq;
  }
  void record_position(uint32_t position, stacker::MemoryArena& arena) {
    stacker::ExpUnrolledLinkedListWriter(stack, arena).write_u32_vint(position + 1);
  }
  void close_doc(stacker::MemoryArena& arena) {
    // The VInt of 0 is the single end byte.
    static_assert(kEndOfDocument == 0x80);
    stacker::ExpUnrolledLinkedListWriter(stack, arena).write_u32_vint(0);
  }
  std::optional<uint32_t> term_doc_freq() const { return doc_freq; }

  void serialize(const stacker::MemoryArena& arena, FieldSerializer& serializer,
                 BufferLender& buffers) const;
};

static_assert(std::is_trivially_copyable_v<DocIdRecorder>);
static_assert(std::is_trivially_copyable_v<TermFrequencyRecorder>);
static_assert(std::is_trivially_copyable_v<TfAndPositionRecorder>);

}  // namespace brennox::postings
