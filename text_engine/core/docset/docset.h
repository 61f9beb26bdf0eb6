// DocSet: a cursor over increasing document ids of one segment, ending at TERMINATED.
//
// A doc set stands on its first document (or on TERMINATED) as soon as it is built, so doc()
// is valid before any advance(). The shared behaviour of seek, fill_buffer and the counts is
// also offered as function templates, so that concrete cursors held by value (and called
// without virtual dispatch) run the same steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include "text_engine/core/fastfield/alive_bitset.h"

namespace brennox::docset {

using DocId = uint32_t;

// The id of "no current document"; every real document id is smaller.
inline constexpr DocId TERMINATED = 2147483647u;  // 0x7FFFFFFF
// The number of ids one buffered fetch delivers at most.
inline constexpr size_t DOC_BUFFER_LEN = 64;

using DocBuffer = std::span<DocId, DOC_BUFFER_LEN>;

// Shared steps of every doc set, over any cursor type with advance() and doc().
template <typename D>
DocId default_seek(D& d, DocId target) {
  DocId doc = d.doc();
  while (doc < target) doc = d.advance();
  return doc;
}

template <typename D>
size_t default_fill_buffer(D& d, DocBuffer buffer) {
  if (d.doc() == TERMINATED) return 0;
  for (size_t i = 0; i < DOC_BUFFER_LEN; ++i) {
    buffer[i] = d.doc();
    if (d.advance() == TERMINATED) return i + 1;
  }
  return DOC_BUFFER_LEN;
}

template <typename D>
uint32_t default_count(D& d, const fastfield::AliveBitSet& alive) {
  uint32_t count = 0;
  for (DocId doc = d.doc(); doc != TERMINATED; doc = d.advance()) {
    if (alive.is_alive(doc)) ++count;
  }
  return count;
}

template <typename D>
uint32_t default_count_including_deleted(D& d) {
  uint32_t count = 0;
  for (DocId doc = d.doc(); doc != TERMINATED; doc = d.advance()) ++count;
  return count;
}

class DocSet {
 public:
  virtual ~DocSet() = default;

  // Moves to the next document and returns it, or TERMINATED.
  // REQUIRES: doc() is not TERMINATED.
  virtual DocId advance() = 0;
  // REQUIRES: target >= doc(). Moves to the first document >= target and returns it.
  virtual DocId seek(DocId target) { return default_seek(*this, target); }
  // Fills the buffer from the current document on; returns how many ids it stored. The cursor
  // then stands on the first document not delivered.
  virtual size_t fill_buffer(DocBuffer buffer) { return default_fill_buffer(*this, buffer); }
  virtual DocId doc() const = 0;
  virtual uint32_t size_hint() const = 0;
  // The documents from the current one on that `alive` marks live. Consumes the cursor.
  virtual uint32_t count(const fastfield::AliveBitSet& alive) {
    return default_count(*this, alive);
  }
  // The documents from the current one on. Consumes the cursor.
  virtual uint32_t count_including_deleted() { return default_count_including_deleted(*this); }
};

// Access to a doc set held by value or through an owning pointer: the generic scorers handle
// both alike (an owned pointer forwards every operation to the doc set it owns).
template <typename T>
inline auto& deref(T& d) {
  if constexpr (requires { *d; }) {
    return *d;
  } else {
    return d;
  }
}

}  // namespace brennox::docset
