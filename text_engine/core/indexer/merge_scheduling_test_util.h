// Test helpers of the merge scheduling: merge policies that merge everything or nothing, the
// control of a directory that can hold back or throw on the creation of store files (only
// merges create them while no document is being added) and make closing files slow, and
// waiting for merges to end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/directory/directory.h"
#include "text_engine/core/indexer/index_writer.h"
#include "text_engine/core/indexer/merge_operation.h"
#include "text_engine/core/indexer/merge_policy.h"
#include "text_engine/core/indexer/segment_updater.h"

namespace brennox::indexer::testing {

// Proposes all segments as one merge once there are `min_segments` of them.
class MergeEverything final : public MergePolicy {
 public:
  explicit MergeEverything(size_t min_segments = 2) : min_segments_(min_segments) {}
  std::string fmt() const override { return "MergeEverything"; }
  std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<index::SegmentMeta>& segments) const override {
    if (segments.size() < min_segments_ || segments.empty()) return {};
    MergeCandidate c;
    for (const auto& s : segments) c.segment_ids.push_back(s.id());
    return {c};
  }

 private:
  size_t min_segments_;
};

class MergeNothing final : public MergePolicy {
 public:
  std::string fmt() const override { return "MergeNothing"; }
  std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<index::SegmentMeta>&) const override {
    return {};
  }
};

inline void set_merge_policy(const SegmentUpdater& updater, std::shared_ptr<const MergePolicy> p) {
  std::unique_lock lock(updater.inner()->merge_policy_mutex);
  updater.inner()->merge_policy = std::move(p);
}

// Runs consider_merge_options on the updater thread and waits for it.
inline void consider_merges(const SegmentUpdater& updater) {
  auto done = updater.schedule_task<void>([updater]() -> error::Result<void> {
    updater.consider_merge_options();
    return {};
  });
  ASSERT_TRUE(std::move(done).wait().has_value());
}

// Waits until no merge operation is alive; false after `limit`.
inline bool wait_merges_idle(const SegmentUpdater& updater,
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (updater.merge_operations().num_alive() > 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The end-merge task that released the last operation may still be collecting files.
  auto barrier = updater.schedule_task<void>([]() -> error::Result<void> { return {}; });
  (void)std::move(barrier).wait();
  return true;
}

// What the directory does when a ".store" file is created.
struct StoreControl {
  std::mutex mutex;
  std::condition_variable cv;
  bool hold = false;  // creations wait while set; guarded by mutex
  bool fail = false;  // creations throw; guarded by mutex
  int waiting = 0;    // creations waiting now; guarded by mutex
  // Closing a written file takes this long, as on a slow disk.
  std::atomic<std::chrono::milliseconds::rep> close_delay_ms{0};

  void set_hold(bool h) {
    std::lock_guard lock(mutex);
    hold = h;
    cv.notify_all();
  }
  void set_fail(bool f) {
    std::lock_guard lock(mutex);
    fail = f;
  }
  // Until a creation is held back.
  bool wait_held(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return waiting > 0; });
  }
  void on_create() {
    std::unique_lock lock(mutex);
    if (fail) throw std::runtime_error("injected store failure");
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    --waiting;
  }
};

// Forwards to a file's writer, closing it only after the control's close delay.
class DelayedClose final : public common::TerminatingWrite {
 public:
  DelayedClose(std::unique_ptr<directory::WriteHandle> inner, std::shared_ptr<StoreControl> control)
      : inner_(std::move(inner)), control_(std::move(control)) {}
  common::IoResult<size_t> write(common::Bytes bytes) override { return inner_->write(bytes); }
  common::IoResult<void> write_all(common::Bytes bytes) override {
    return inner_->write_all(bytes);
  }
  common::IoResult<void> flush() override { return inner_->flush(); }
  common::IoResult<void> terminate_ref() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(control_->close_delay_ms.load()));
    return inner_->terminate_ref();
  }

 private:
  std::unique_ptr<directory::WriteHandle> inner_;
  std::shared_ptr<StoreControl> control_;
};

// A writer of one indexing worker.
inline IndexWriter one_worker_writer(const index::Index& idx) {
  auto lock = idx.directory().acquire_lock(directory::INDEX_WRITER_LOCK);
  if (!lock) throw std::runtime_error("writer lock");
  auto writer = IndexWriter::create(idx, 1, 50'000'000, std::move(*lock));
  if (!writer) throw std::runtime_error(writer.error().display());
  return std::move(*writer);
}

inline std::set<std::string> segment_ids_of(const std::vector<SegmentEntry>& entries) {
  std::set<std::string> ids;
  for (const auto& e : entries) ids.insert(e.segment_id().uuid_string());
  return ids;
}

}  // namespace brennox::indexer::testing
