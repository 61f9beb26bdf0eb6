/*
 * Turns the variant held by an HNSWError into text and looks up the lower-level error it may wrap.
 * Both text forms visit the payload with one lambda per alternative, so the output depends only on
 * which alternative is held and on its fields. The cause accessors probe the same payload and hand
 * back a pointer into it, or null.
 */
#include "src/vector/hnsw/error.h"

#include <fmt/format.h>

namespace kovadb::hnsw {
namespace {

// Merges the lambdas into one callable; the using-declaration brings every base's operator() into
// one overload set, so std::visit picks the lambda by the alternative's type.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduces the lambda types from the braced initialiser, as closure types cannot be spelled out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

// There is no catch-all lambda, so an alternative added to Payload without a branch here fails to
// compile. to_core_error() uses this text as the CoreError's message.
std::string HNSWError::message() const {
  return std::visit(
      Overloaded{
          [](const DimensionMismatch& e) {
            return fmt::format("Dimension mismatch: expected {}, got {}", e.expected, e.actual);
          },
          [](const VectorNotFound& e) { return fmt::format("Vector not found: id {}", e.id); },
          [](const NodeNotFound& e) { return fmt::format("Node not found: id {}", e.id); },
          [](const InvalidLevel& e) {
            return fmt::format("Invalid level: {} exceeds max_levels {}", e.level, e.max_levels);
          },
          [](const EmptyIndex&) { return std::string("Index is empty (no entry point)"); },
          [](const InvalidSearchParams& e) {
            return fmt::format(
                "Invalid search parameters: k={}, ef={}. Requirements: k > 0, ef >= k", e.k, e.ef);
          },
          [](const InvalidVector&) {
            // Built as std::string because std::visit needs the same return type from every
            // branch.
            return std::string("Vector contains invalid values (NaN or Infinity)");
          },
          [](const InvalidBatchSize& e) {
            return fmt::format("Invalid batch size: {}. Must be > 0 and < max_elements", e.size);
          },
          [](const Storage& e) { return fmt::format("Storage error: {}", e.message); },
          [](const Serialization& e) {
            return fmt::format("Serialization error: {}", e.error.message);
          },
          [](const Io& e) { return fmt::format("IO error: {}", e.error.message()); },
          [](const InvalidParams& e) { return fmt::format("Invalid parameters: {}", e.message); },
          [](const Internal& e) {
            return fmt::format("Internal error: {}. This is a bug, please report it.", e.message);
          },
      },
      payload_);
}

// Text payloads use {:?}, which quotes and escapes them, so a message x prints as Storage("x").
std::string HNSWError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const DimensionMismatch& e) {
            // Doubled braces are fmt's escape for literal ones: 128 and 127 give
            // "DimensionMismatch { expected: 128, actual: 127 }".
            return fmt::format("DimensionMismatch {{ expected: {}, actual: {} }}", e.expected,
                               e.actual);
          },
          [](const VectorNotFound& e) { return fmt::format("VectorNotFound({})", e.id); },
          [](const NodeNotFound& e) { return fmt::format("NodeNotFound({})", e.id); },
          [](const InvalidLevel& e) {
            return fmt::format("InvalidLevel {{ level: {}, max_levels: {} }}", e.level,
                               e.max_levels);
          },
          [](const EmptyIndex&) { return std::string("EmptyIndex"); },
          [](const InvalidSearchParams& e) {
            return fmt::format("InvalidSearchParams {{ k: {}, ef: {} }}", e.k, e.ef);
          },
          [](const InvalidVector&) { return std::string("InvalidVector"); },
          [](const InvalidBatchSize& e) { return fmt::format("InvalidBatchSize({})", e.size); },
          [](const Storage& e) { return fmt::format("Storage({:?})", e.message); },
          [](const Serialization& e) {
            return fmt::format("Serialization({:?})", e.error.message);
          },
          [](const Io& e) { return fmt::format("Io({:?})", e.error.message()); },
          [](const InvalidParams& e) { return fmt::format("InvalidParams({:?})", e.message); },
          [](const Internal& e) { return fmt::format("Internal({:?})", e.message); },
      },
      payload_);
}

// The pointer refers into payload_, so it is valid only while this error lives and is not assigned
// over.
const SerializationError* HNSWError::serialization_cause() const {
  const auto* s = std::get_if<Serialization>(&payload_);
  // get_if yields null for any other alternative, hence the test before the member's address is
  // taken.
  return s != nullptr ? &s->error : nullptr;
}

// Has the same lifetime rule as serialization_cause(). A variant holds one alternative, so at most
// one of the two is non-null.
const IoError* HNSWError::io_cause() const {
  const auto* s = std::get_if<Io>(&payload_);
  return s != nullptr ? &s->error : nullptr;
}

}  // namespace kovadb::hnsw
