/*
 * Copies the footer's fields to and from fixed byte positions, leaving the judgement of their
 * values to the caller.
 */
#include "text_engine/core/store/doc_store_footer.h"

#include <cstring>

#include "src/common/check.h"

namespace brennox::store {

std::array<uint8_t, DocStoreFooter::kSizeInBytes> DocStoreFooter::to_bytes() const {
  // The braces zero the array, which is what fills the reserved bytes 13 to 27.
  std::array<uint8_t, kSizeInBytes> out{};
  std::memcpy(out.data(), &doc_store_version, 4);  // little-endian targets
  std::memcpy(out.data() + 4, &offset, 8);
  out[12] = compressor_code;
  return out;
}

DocStoreFooter DocStoreFooter::from_bytes(common::Bytes bytes) {
  // The copies below read fixed positions, so a shorter input must stop here.
  KOVA_CHECK(bytes.size() == kSizeInBytes, "doc store footer must be 28 bytes");
  DocStoreFooter footer;
  std::memcpy(&footer.doc_store_version, bytes.data(), 4);
  std::memcpy(&footer.offset, bytes.data() + 4, 8);
  footer.compressor_code = bytes[12];
  return footer;
}

}  // namespace brennox::store
