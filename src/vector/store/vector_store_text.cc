// Text-carrying records: the store's text index, writing a record with its text, and the text
// commit of a flush, a text search or a deletion that rebuilds the vector index.
#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/common/fault_point.h"
#include "src/common/release_memory.h"
#include "src/kova/errors.h"
#include "src/kova/file.h"
#include "src/kova/paths.h"
#include "src/text/text_index.h"
#include "src/vector/store/errors.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

// The metadata key of a record's text copy.
constexpr const char* kTextKey = "text";

// The writer budget when neither the call nor the options name one, in MB.
constexpr uint64_t kDefaultTextBufferMb = 50;

// The directories missing above `directory`: the parents that making it creates. Unless
// kept, those are removed again at the end of the scope (an exception's included), while empty.
class MadeParents {
 public:
  explicit MadeParents(const std::filesystem::path& directory) {
    std::error_code ec;
    for (std::filesystem::path p = directory.parent_path();
         !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
      if (ec) break;
      missing_.push_back(p);
      if (p == p.parent_path()) break;
    }
  }
  ~MadeParents() {
    std::error_code ec;
    for (const std::filesystem::path& p : missing_) std::filesystem::remove(p, ec);
  }
  MadeParents(const MadeParents&) = delete;
  MadeParents& operator=(const MadeParents&) = delete;

  void keep() { missing_.clear(); }

 private:
  std::vector<std::filesystem::path> missing_;  // the nearest first, then upwards
};

// A text index made aside (`pending`) for `place`: unless kept, the end of the scope (an
// exception's included) moves it out of its place again once placed() says it was renamed
// there, and removes it. Where the disk refuses the move the index stays in its place, and so
// do the directories `parents` holds.
class AsideIndex {
 public:
  AsideIndex(kova::FileSystem& files, std::string pending, std::string place, MadeParents& parents)
      : files_(files), pending_(std::move(pending)), place_(std::move(place)), parents_(parents) {}
  ~AsideIndex() {
    if (kept_) return;
    if (placed_) {
      if (!files_.rename(place_, pending_).has_value()) {
        parents_.keep();
        return;
      }
      (void)files_.sync_directory(place_);
    }
    (void)files_.remove_tree(pending_);
  }
  AsideIndex(const AsideIndex&) = delete;
  AsideIndex& operator=(const AsideIndex&) = delete;

  void placed() { placed_ = true; }
  void keep() { kept_ = true; }

 private:
  kova::FileSystem& files_;
  const std::string pending_;
  const std::string place_;
  MadeParents& parents_;
  bool placed_ = false;
  bool kept_ = false;
};

}  // namespace

const std::string* text_of(const nlohmann::json* metadata) {
  if (metadata == nullptr || !metadata->is_object()) return nullptr;
  auto copy = metadata->find(kTextKey);
  return copy != metadata->end() && copy->is_string() ? &copy->get_ref<const std::string&>()
                                                      : nullptr;
}

void put_text(nlohmann::json& metadata, std::string_view text) {
  if (metadata.is_object()) metadata[kTextKey] = text;
}

bool names_text(const nlohmann::json& metadata) {
  return metadata.is_object() && metadata.contains(kTextKey);
}

void VectorStore::adopt_text_index(text::TextIndex index, uint64_t buffer_mb) {
  text_index_ = std::make_unique<text::TextIndex>(std::move(index));
  text_index_buffer_mb_ = buffer_mb;
}

std::string VectorStore::text_index_directory() const {
  return kova::database_paths(*path_).text_index;
}

CoreError VectorStore::text_unavailable() const {
  return text_open_error_.has_value() ? *text_open_error_
                                      : CoreError(std::string(msg::kTextNotEnabled));
}

Result<void, CoreError> VectorStore::enable_text_search_with_config(
    std::optional<uint64_t> buffer_mb) {
  if (text_index_ != nullptr) return {};
  // The damaged index stays where it is until it is moved away and the store reopened.
  if (text_open_error_.has_value()) return unexpected(*text_open_error_);
  const uint64_t budget = buffer_mb.value_or(text_search_.value_or(kDefaultTextBufferMb));
  if (!path_.has_value()) {
    KOVA_ASSIGN_OR_RETURN(text::TextIndex index,
                          text::TextIndex::open_in_memory_with_config(budget, text_directory_));
    adopt_text_index(std::move(index), budget);
    return {};
  }
  const std::string directory = text_index_directory();
  kova::FileSystem& files = text_files();
  // An index already in its place (left by a call whose last steps failed) is opened.
  if (files.exists(directory)) {
    KOVA_ASSIGN_OR_RETURN(text::TextIndex index,
                          text::TextIndex::open_with_config(directory, budget, text_directory_));
    adopt_text_index(std::move(index), budget);
    return {};
  }
  // Any directory at the text index's place is an index to the next opening, so a new index is
  // made aside and renamed into place as the call's last step: a call refused before it leaves
  // at most the directory aside, which openings remove.
  const std::string pending = pending_text_index_directory();
  MadeParents parents(directory);
  KOVA_TRY(files.remove_tree(pending));
  AsideIndex aside(files, pending, directory, parents);
  KOVA_TRY(files.create_directories(pending));
  // Made and given up again: the index is opened where it will stay.
  KOVA_TRY(text::TextIndex::open_with_config(pending, budget, text_directory_));
  KOVA_TRY(files.rename(pending, directory));
  aside.placed();
  KOVA_TRY(files.sync_directory(directory));
  KOVA_ASSIGN_OR_RETURN(text::TextIndex index,
                        text::TextIndex::open_with_config(directory, budget, text_directory_));
  adopt_text_index(std::move(index), budget);
  aside.keep();
  parents.keep();
  return {};
}

std::string VectorStore::pending_text_index_directory() const {
  return text_index_directory() + ".pending";
}

kova::FileSystem& VectorStore::text_files() const {
  return text_files_ != nullptr ? *text_files_ : kova::posix_file_system();
}

Result<void, CoreError> VectorStore::check_text_id(std::string_view id) const {
  if (text_index_ == nullptr) return unexpected(text_unavailable());
  if (id.size() > kMaxTextIdBytes) {
    return unexpected(CoreError(text_id_too_long_message(id.size(), kMaxTextIdBytes)));
  }
  return {};
}

Result<kova::WalText, CoreError> VectorStore::text_effect(TextWrite change, bool replaces,
                                                          std::string_view text,
                                                          const nlohmann::json* metadata) const {
  switch (change) {
    case TextWrite::kKeep:
      return kova::WalText{.effect = kova::WalTextEffect::kKept, .text = {}};
    case TextWrite::kDropOnReplace:
      // A new id has no document to drop. An index that failed to open still holds the
      // replaced record's document: the next opening with it drops that.
      return kova::WalText{
          .effect = (text_index_ != nullptr || text_open_error_.has_value()) && replaces
                        ? kova::WalTextEffect::kDropped
                        : kova::WalTextEffect::kKept,
          .text = {}};
    case TextWrite::kReplace:
      break;
  }
  // The module keeps a copy of the text in the metadata object; the log then holds it once.
  if (const std::string* copy = text_of(metadata); copy != nullptr && *copy == text) {
    return kova::WalText{.effect = kova::WalTextEffect::kFromMetadata, .text = {}};
  }
  if (storage_ != nullptr && text.size() > kova::kMaxLoggedTextBytes)
    return unexpected(CoreError(kova::text_too_large_message(text.size())));
  return kova::WalText{.effect = kova::WalTextEffect::kCarried, .text = text};
}

Result<void, CoreError> VectorStore::queue_text(std::string_view id, const kova::WalText& effect,
                                                std::string_view text) {
  if (effect.effect == kova::WalTextEffect::kKept) return {};
  // Queued first: a failed addition leaves the journal as it was.
  if (!text_writer_lost_) KOVA_TRY(hand_text_to_writer(id, effect, text));
  std::vector<TextChange> note =
      prepare_text_notes(std::span(&id, 1), std::span(&effect, 1), std::span(&text, 1));
  note_text_change(effect, note.empty() ? nullptr : note.data());
  commit_text_journal_when_full();
  return {};
}

Result<void, CoreError> VectorStore::hand_text_to_writer(std::string_view id,
                                                         const kova::WalText& effect,
                                                         std::string_view text) const {
  if (effect.effect == kova::WalTextEffect::kKept) return {};
  // The deletion takes a lower operation number than the addition, so the commit drops
  // every earlier document of the id and keeps the new one.
  text_index_->delete_document(id);
  if (effect.effect == kova::WalTextEffect::kDropped) return {};
  return effect.effect == kova::WalTextEffect::kTerms ? text_index_->add_tokens(id, text)
                                                      : text_index_->add_document(id, text);
}

std::vector<TextChange> VectorStore::prepare_text_notes(std::span<const std::string_view> ids,
                                                        std::span<const kova::WalText> effects,
                                                        std::span<const std::string_view> texts) {
  std::vector<TextChange> notes;
  if (text_index_ == nullptr || storage_ != nullptr) return notes;
  size_t noted = 0;
  for (const kova::WalText& effect : effects) {
    if (effect.effect != kova::WalTextEffect::kKept) ++noted;
  }
  if (noted == 0) return notes;
  fault_point();
  // Growing geometrically, so that noting one change at a time stays linear.
  const size_t needed = text_journal_.size() + noted;
  if (needed > text_journal_.capacity()) {
    text_journal_.reserve(std::max(needed, 2 * text_journal_.capacity()));
  }
  notes.resize(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const kova::WalTextEffect effect = effects[i].effect;
    if (effect == kova::WalTextEffect::kKept) continue;
    notes[i].id = ids[i];
    if (effect != kova::WalTextEffect::kDropped) notes[i].text.emplace(texts[i]);
    notes[i].terms = effect == kova::WalTextEffect::kTerms;
  }
  return notes;
}

void VectorStore::note_text_change(const kova::WalText& effect, TextChange* note) {
  if (effect.effect == kova::WalTextEffect::kKept) return;
  text_changed_ = true;
  if (note == nullptr) return;
  text_journal_bytes_ +=
      sizeof(TextChange) + note->id.size() + (note->text.has_value() ? note->text->size() : 0);
  // Into the room prepare_text_notes made: this moves the strings and allocates nothing.
  text_journal_.push_back(std::move(*note));
}

void VectorStore::commit_text_journal_when_full() {
  // Past its bound the journal is emptied by committing what it notes, so that it never
  // holds more than that of texts the store holds as well (besides the changes of the write
  // that noted the last ones). A failed commit keeps every change (the next commit queues
  // them again) and is retried as a search's would be. The commit frees the indexing buffers
  // of the writer's threads, whose heap arenas keep them as a flush's would: they go back to
  // the system as after a flush.
  if (storage_ != nullptr || text_journal_bytes_ < kTextJournalBytes) return;
  try {
    commit_text_index_for_search();
    if (!text_changed_) release_free_heap();
  } catch (const std::exception& e) {
    // The write that noted the changes is kept; the writer may hold part of a commit.
    give_up_text_writer_after(e);
  }
}

Result<uint32_t, CoreError> VectorStore::set_with_text(std::string id, std::vector<float> vector,
                                                       std::string_view text,
                                                       nlohmann::json metadata) {
  KOVA_TRY(check_text_id(id));
  return write_record(std::move(id), std::move(vector), std::move(metadata), TextWrite::kReplace,
                      text);
}

std::chrono::steady_clock::time_point VectorStore::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

Result<void, CoreError> VectorStore::commit_text_index() {
  if (!text_changed_) return {};
  KOVA_TRY(prepare_text_commit());
  return finish_text_commit(text_index_->commit());
}

Result<void, CoreError> VectorStore::prepare_text_commit() {
  // The log holds every write whose text the commit makes durable, on disk before the
  // commit is, so that no crash (nor power loss) leaves a committed text without its record.
  if (storage_ != nullptr) KOVA_TRY(storage_->commit_log(kova::LoggedChange::kBatch));
  if (!text_writer_lost_) return {};
  Result<void, CoreError> requeued = requeue_uncommitted_texts();
  if (!requeued.has_value()) return finish_text_commit(std::move(requeued));
  return {};
}

Result<void, CoreError> VectorStore::finish_text_commit(Result<void, CoreError> committed) {
  if (!committed.has_value()) {
    // The writer may have dropped documents it had queued: a later commit over it would
    // succeed without them.
    text_writer_lost_ = true;
    text_error_ = committed.error();
    text_failed_at_ = now();
    return unexpected(std::move(committed).error());
  }
  text_changed_ = false;
  text_writer_lost_ = false;
  text_error_.reset();
  text_journal_.clear();
  text_journal_bytes_ = 0;
  return {};
}

bool VectorStore::text_commit_retry_waits() const {
  return text_error_.has_value() && now() - text_failed_at_ < kTextCommitRetryInterval;
}

void VectorStore::commit_text_index_for_search() {
  if (text_commit_retry_waits()) return;
  (void)commit_text_index();
}

void TextCommitBeside::wait() {
  std::unique_lock lock(mutex_);
  ended_cv_.wait(lock, [&] { return ended_; });
}

void TextCommitBeside::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  ended_cv_.notify_all();
}

void VectorStore::commit_text_index_beside_readers(const ReadersBeside& readers_beside) {
  if (!text_changed_ || text_commit_retry_waits()) return;
  if (!prepare_text_commit().has_value()) return;
  // The engine's commit touches only the text index, which no reader but a text search uses;
  // text searches wait for its end, which comes once the store is this call's again.
  std::optional<Result<void, CoreError>> committed;
  std::exception_ptr thrown;
  const std::function<void()> commit = [&] {
    try {
      committed = text_index_->commit();
    } catch (...) {
      thrown = std::current_exception();
    }
  };
  text_commit_beside_ = std::make_shared<TextCommitBeside>();
  try {
    readers_beside(commit);
  } catch (...) {
    std::exchange(text_commit_beside_, nullptr)->end();
    throw;
  }
  std::exchange(text_commit_beside_, nullptr)->end();
  if (thrown) std::rethrow_exception(thrown);
  // A hook that never ran the commit leaves it pending.
  if (committed.has_value()) (void)finish_text_commit(std::move(*committed));
}

}  // namespace kovadb::store
