/*
 * Checks the error type's texts, kinds and causes, its conversion into CoreError, and the rules
 * that index parameters must pass. The first and last tests run tables of cases through one loop,
 * while the middle one follows a single I/O error through a Result conversion. The expected
 * strings are compared whole, so a change of wording in the error or validation code has to be
 * matched here.
 */
#include "src/vector/hnsw/error.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/result.h"
#include "src/vector/hnsw/types.h"

namespace kovadb::hnsw {
namespace {

// Runs one error of each kind through kind(), both text forms, the CoreError conversion and
// has_cause().
TEST(HNSWErrorTest, MessagesDebugFormsAndDiscriminants) {
  struct Case {
    HNSWError error;
    HNSWError::Kind kind;
    const char* message;
    const char* debug;
  };
  // Row order matters: the loop compares a row's index with its discriminant, so a row must stand
  // at the position of its Kind. Kinds without a factory function are built from their payload
  // struct, which the converting constructor of HNSWError accepts.
  const std::vector<Case> cases = {
      {HNSWError::dimension_mismatch(128, 127), HNSWError::Kind::kDimensionMismatch,
       "Dimension mismatch: expected 128, got 127",
       "DimensionMismatch { expected: 128, actual: 127 }"},
      {HNSWError::vector_not_found(7), HNSWError::Kind::kVectorNotFound, "Vector not found: id 7",
       "VectorNotFound(7)"},
      {HNSWError::NodeNotFound{9}, HNSWError::Kind::kNodeNotFound, "Node not found: id 9",
       "NodeNotFound(9)"},
      {HNSWError::InvalidLevel{9, 8}, HNSWError::Kind::kInvalidLevel,
       "Invalid level: 9 exceeds max_levels 8", "InvalidLevel { level: 9, max_levels: 8 }"},
      {HNSWError::empty_index(), HNSWError::Kind::kEmptyIndex, "Index is empty (no entry point)",
       "EmptyIndex"},
      {HNSWError::invalid_search_params(0, 10), HNSWError::Kind::kInvalidSearchParams,
       "Invalid search parameters: k=0, ef=10. Requirements: k > 0, ef >= k",
       "InvalidSearchParams { k: 0, ef: 10 }"},
      {HNSWError::invalid_vector(), HNSWError::Kind::kInvalidVector,
       "Vector contains invalid values (NaN or Infinity)", "InvalidVector"},
      {HNSWError::InvalidBatchSize{0}, HNSWError::Kind::kInvalidBatchSize,
       "Invalid batch size: 0. Must be > 0 and < max_elements", "InvalidBatchSize(0)"},
      {HNSWError::storage("Invalid magic bytes"), HNSWError::Kind::kStorage,
       "Storage error: Invalid magic bytes", "Storage(\"Invalid magic bytes\")"},
      {HNSWError::Serialization{{"Hit the end of buffer, expected more data"}},
       HNSWError::Kind::kSerialization,
       "Serialization error: Hit the end of buffer, expected more data",
       "Serialization(\"Hit the end of buffer, expected more data\")"},
      {HNSWError::Io{IoError(IoErrorKind::kNotFound, "no such file")}, HNSWError::Kind::kIo,
       "IO error: no such file", "Io(\"no such file\")"},
      {HNSWError::invalid_params("M must be greater than 0"), HNSWError::Kind::kInvalidParams,
       "Invalid parameters: M must be greater than 0",
       "InvalidParams(\"M must be greater than 0\")"},
      {HNSWError::internal("Entry point should exist after first insert"),
       HNSWError::Kind::kInternal,
       "Internal error: Entry point should exist after first insert. This is a bug, please "
       "report it.",
       "Internal(\"Entry point should exist after first insert\")"},
  };
  // Ties the table to the thirteen kinds, so a dropped row stops the test before the loop starts.
  ASSERT_EQ(cases.size(), 13u);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.error.kind(), c.kind);
    // Pins the numeric values as well as the names: the storage row is at index 8 and kStorage is
    // 8. Reordering the Payload alternatives without the enum, or the reverse, fails here or on
    // the line before.
    EXPECT_EQ(static_cast<size_t>(c.error.kind()), i);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    // Conversion keeps the message and the whole error.
    CoreError core = c.error;
    EXPECT_EQ(core.message(), c.message);
    // Fatal on null, because the next line dereferences the result.
    ASSERT_NE(core.source<HNSWError>(), nullptr);
    EXPECT_EQ(core.source<HNSWError>()->kind(), c.kind);
    // Only Serialization and Io carry a cause.
    bool caused = c.kind == HNSWError::Kind::kSerialization || c.kind == HNSWError::Kind::kIo;
    // The message is streamed out to identify the failing row, since the loop itself does not name
    // it.
    EXPECT_EQ(c.error.has_cause(), caused) << c.message;
  }
}

// Follows an I/O error wrapped in an HNSWError, then in a CoreError, and reads it back by
// unwrapping in the opposite order.
TEST(HNSWErrorTest, CauseChainContinuesThroughCoreError) {
  // The errno value 13 serves as a marker: finding it again at the end shows that the wrapped
  // IoError came through with its fields.
  HNSWError io = HNSWError::Io{IoError(IoErrorKind::kPermissionDenied, "denied", 13)};
  Result<int, HNSWError> failed = unexpected(io);
  // The macro returns early from its enclosing function, so the lambda supplies one whose error
  // type is CoreError. The HNSWError in failed therefore has to convert implicitly on the way out.
  auto lifted = [&]() -> Result<int, CoreError> {
    KOVA_ASSIGN_OR_RETURN(int v, failed);
    return v;
  }();
  ASSERT_FALSE(lifted.has_value());
  const HNSWError* inner = lifted.error().source<HNSWError>();
  ASSERT_NE(inner, nullptr);
  ASSERT_NE(inner->io_cause(), nullptr);
  EXPECT_EQ(inner->io_cause()->os_errno(), 13);
  // A kind that wraps no I/O error answers null instead of failing.
  EXPECT_EQ(HNSWError::invalid_params("x").io_cause(), nullptr);
}

// Validation reports one refusal, so rows that break several rules show which is checked first.
TEST(HNSWParamsTest, ValidationRulesInOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    uint64_t m, ef_construction;
    float ml;
    uint8_t max_level;
    const char* refusal;  // nullptr: accepted
  };
  // The order under test is m, ef_construction, ml, max_level. The row with 16, 15, -1.0 and 0
  // breaks the last three rules, yet expects the ef_construction text because 15 < 16 is found
  // first.
  const std::vector<Case> cases = {
      {0, 0, 0.0f, 0, "M must be greater than 0"},  // first rule wins over every other
      {0, 100, 0.36f, 8, "M must be greater than 0"},
      {16, 15, -1.0f, 0, "ef_construction must be >= M"},
      {16, 100, 0.0f, 0, "ml must be greater than 0"},
      {16, 100, -0.5f, 8, "ml must be greater than 0"},
      {16, 100, 0.36f, 0, "max_level must be greater than 0"},
      {16, 16, 0.36f, 8, nullptr},  // ef_construction equal to m passes
      {1, 1, inf, 8, nullptr},      // m = 1: ml = 1/ln(1) = +inf passes
      {16, 100, nan, 8, nullptr},   // ordered comparison: NaN passes
  };
  for (const Case& c : cases) {
    // The seed is 42 in every row, as no expected refusal concerns it.
    HNSWParams p{c.m, c.ef_construction, c.ml, 42, c.max_level};
    auto r = p.validate();
    if (c.refusal == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.m << " " << c.ef_construction;
    } else {
      // Fatal, because error() may only be read when the result holds no value.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.refusal);
    }
  }
  // The defaults derive ml from m as 1/ln(m): for 16 that is 1/2.7725887, about 0.3606738.
  HNSWParams d = HNSWParams::with_defaults(16, 100);
  // Compared exactly, so even a last-bit change in how ml is computed shows up.
  EXPECT_EQ(d.ml, 0.36067376f);
  EXPECT_EQ(d.seed, 42u);
  EXPECT_EQ(d.max_level, 8);
  // ln(1) is 0, so the division gives infinity, a value that the table above expects validate() to
  // accept.
  EXPECT_TRUE(std::isinf(HNSWParams::with_defaults(1, 1).ml));
}

}  // namespace
}  // namespace kovadb::hnsw
