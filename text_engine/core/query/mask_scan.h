// The scans of the byte masks in max_score_union's window buffer (one byte per document, bit k
// set when the k-th buffered term matches it), one build per instruction set behind the choice
// made once in max_score_union.cc. Every build finds the same documents.
//
// Kept free of inline functions and standard headers with inline code: the SSSE3 and AVX2 files
// are compiled with wider instruction sets, and an inline function instantiated there could be
// picked by the linker for every caller.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brennox::query::internal {

// Each scan reads the masks of the slots [at, len) in groups of 16 or 32, clearing them as it
// reads, until a group holds a document to look at. It returns that group's first slot, with
// bit k of *found set when slot start + k is to be looked at, the group's masks copied to
// group[0, 32) and *next the slot to go on from; or len when no group is left, the masks up to
// len all clear. REQUIRES: at and len are multiples of 16, at <= len, and at is 0 or the *next
// of the same scan; the masks hold a multiple of 32 bytes, zero past len.
//
// scan_masks_*: looked at when two terms or more match (v & (v - 1) is not zero) or a term of
// `alone` does.
size_t scan_masks_portable(uint8_t* masks, size_t at, size_t len, uint8_t alone, uint32_t* found,
                           uint8_t* group, size_t* next);

#if defined(BRENNOX_QUERY_X86)
// REQUIRES: as above, and the processor has the instruction set of the name.
size_t scan_masks_sse2(uint8_t* masks, size_t at, size_t len, uint8_t alone, uint32_t* found,
                       uint8_t* group, size_t* next);
// scan_masks_by_table_*: looked at when table[v] is not zero (0xFF), for masks below 16 (up
// to four buffered terms); the table holds 16 bytes, table[0] zero.
size_t scan_masks_by_table_ssse3(uint8_t* masks, size_t at, size_t len, const uint8_t* table,
                                 uint32_t* found, uint8_t* group, size_t* next);
size_t scan_masks_by_table_avx2(uint8_t* masks, size_t at, size_t len, const uint8_t* table,
                                uint32_t* found, uint8_t* group, size_t* next);
#endif

}  // namespace brennox::query::internal
