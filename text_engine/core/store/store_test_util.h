// Helpers of the document store tests: an in-memory terminating sink that can be made to fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "text_engine/common/file_slice.h"
#include "text_engine/common/io.h"

namespace brennox::store::testing {

struct SinkState {
  std::vector<uint8_t> bytes;
  bool terminated = false;
  // Writes fail once this many bytes were accepted.
  uint64_t fail_after = UINT64_MAX;
};

class MemorySink final : public common::TerminatingWrite {
 public:
  explicit MemorySink(std::shared_ptr<SinkState> state) : state_(std::move(state)) {}
  common::IoResult<size_t> write(common::Bytes bytes) override {
    if (state_->bytes.size() + bytes.size() > state_->fail_after) {
      return kovadb::unexpected(common::other_error("injected write failure"));
    }
    state_->bytes.insert(state_->bytes.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  common::IoResult<void> flush() override { return {}; }
  common::IoResult<void> terminate_ref() override {
    state_->terminated = true;
    return {};
  }

 private:
  std::shared_ptr<SinkState> state_;
};

inline std::unique_ptr<common::TerminatingWrite> sink_into(std::shared_ptr<SinkState> state) {
  return std::make_unique<MemorySink>(std::move(state));
}

}  // namespace brennox::store::testing
