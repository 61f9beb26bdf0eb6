// TextIndex: the full-text side of one database, a text index of two fields ("id", "text")
// with one document per record keyed by the record id; and the conversion of text engine
// errors into CoreError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/error.h"
#include "src/common/result.h"
#include "src/text/fusion.h"

namespace brennox::directory {
class Directory;
}  // namespace brennox::directory
namespace brennox::error {
class BrennoxError;
}  // namespace brennox::error
namespace brennox::index {
class Index;
}  // namespace brennox::index
namespace brennox::schema {
class Schema;
}  // namespace brennox::schema

namespace kovadb::text {

// A text engine error as the store reports it: the CoreError carries the BrennoxError (as its
// source) and its display text as message.
CoreError to_core_error(const brennox::error::BrennoxError& error);

// Search hits: (record id, BM25 score), best first. The same shape as a fusion ranking.
using TextHits = Ranking;

// Wraps the directory an index is opened over, so that tests can fail its operations (an empty
// function leaves the directory as it is).
using DirectoryWrapper = std::function<std::unique_ptr<brennox::directory::Directory>(
    std::unique_ptr<brennox::directory::Directory>)>;

// Owns the index handle, its writer (with the writer lock and the indexing threads) and its
// reader; none is shared outside. Released in that order: index, writer (joins its threads and
// gives up the lock; uncommitted operations are lost), reader.
//
// search() may run on any number of threads at once: it reads only the reader (thread-safe;
// each call takes its own searcher snapshot) and values fixed at opening. add_document(),
// add_tokens() and delete_document() touch only the writer, so they may run beside searches
// too (the store hands a large batch's texts over on a thread of its own while readers are let
// in). Every other operation is serialised by the caller against all operations, searches
// included (the store holds its store lock exclusively for them, and shared for searches). The
// engine's own threads (indexing, segment updater, merges, reader reloads) run in the
// background.
class TextIndex {
 public:
  // The text schema: field 0 "id" (text, "raw" tokenizer, document ids only, field norms,
  // stored) and field 1 "text" (text, "default" tokenizer, frequencies and positions, field
  // norms, not stored). Neither is fast.
  static brennox::schema::Schema create_schema();

  // Opens the index stored in the directory `path`, creating the directory (and its parents)
  // and an empty index when there is no "meta.json". The writer gets buffer_mb × 1,000,000
  // bytes. Fails with the I/O error of the directory creation, a schema mismatch of an
  // existing index, a budget that does not fit in 64 bits, or the engine's error (a held
  // writer lock, a budget below 15,000,000 bytes per thread, a damaged index). A directory
  // without "meta.json" that holds segment files is a damaged index (DataCorruption), not a
  // new one.
  // The engine reads and writes the directory through `wrap`, when that is given.
  static Result<TextIndex, CoreError> open_with_config(const std::filesystem::path& path,
                                                       uint64_t buffer_mb,
                                                       const DirectoryWrapper& wrap = {});
  // The probes of a text-index directory that its store makes before opening anything:
  // whether anything exists at `path`, and whether that is a file or a directory with entries.
  // What cannot be examined counts as absent and as holding nothing.
  static bool directory_exists(const std::filesystem::path& path);
  static bool directory_holds_files(const std::filesystem::path& path);
  // Whether an error of open_with_config says that the stored index is damaged or not ours
  // (corrupted or unreadable files, another schema), which opening it again will not mend;
  // other errors (too many open files, a held lock, a failed read) may pass.
  static bool is_damage(const CoreError& error);
  // The same over a directory held in memory; nothing reaches the file system.
  static Result<TextIndex, CoreError> open_in_memory_with_config(uint64_t buffer_mb,
                                                                 const DirectoryWrapper& wrap = {});

  TextIndex(TextIndex&& other) noexcept;
  TextIndex& operator=(TextIndex&& other) noexcept;
  TextIndex(const TextIndex&) = delete;
  TextIndex& operator=(const TextIndex&) = delete;
  ~TextIndex();

  // Queues the document (`id` under "id", `text` under "text") on the writer; it becomes
  // searchable at the next commit. Fails when the writer has lost its indexing threads.
  Result<void, CoreError> add_document(std::string_view id, std::string_view text);
  // Queues a document whose text is given as its terms at their positions, in the form of
  // IndexedText::tokens (u32 count, then per term u32 position, u32 length and its bytes,
  // little-endian): the terms are indexed as they are, without the tokenizer, and the field
  // length is their count. Fails on a form that does not decode, and as add_document().
  Result<void, CoreError> add_tokens(std::string_view id, std::string_view tokens);
  // Queues the deletion of every document whose "id" is exactly `id`, added before this call;
  // it takes effect at the next commit. Never fails; an unknown id changes nothing.
  void delete_document(std::string_view id);
  // Makes every queued add and delete durable and visible to searches started afterwards.
  // After a failed commit the reader keeps its previous view, and the writer may have dropped
  // some of what was queued (a worker that failed loses its documents).
  Result<void, CoreError> commit();
  // Drops the writer with everything it had queued and makes a new one, with the same budget,
  // over the last commit (searches are not affected). When making the new writer fails, the
  // index has none until a later call succeeds: adds fail, deletes do nothing, commits fail.
  Result<void, CoreError> replace_writer();
  // Whether the writer's indexing threads stopped on a failure (a file call of theirs): adds
  // fail from then on, until replace_writer(). False without a writer.
  bool writer_failed() const;

  // The best k documents of the last reloaded commit for `query` (the text query language,
  // "text" the default field, bare terms optional), as (record id, score), descending score
  // and, for equal scores, in index order. An empty or white-space-only query and k = 0 give
  // no hit without parsing. A query that does not parse fails with "Invalid query: {}", and so
  // does, before any work, a query longer than 1 MiB or of more than 4,096 leaf terms (a set
  // counts one per element), naming the limit. A hit whose stored document cannot be read or
  // holds no record id fails the search with DataCorruption.
  Result<TextHits, CoreError> search(std::string_view query, uint64_t k) const;

  // One document of the last reloaded commit: its record id and a text made of its terms,
  // and its terms at their positions where that text does not index as the document's did.
  struct IndexedText {
    std::string id;
    std::string text;
    // Empty when `text` indexes to the document's terms at their positions; else those terms
    // in the form add_tokens() takes.
    std::string tokens;
  };
  // Every live document of the last reloaded commit, in index order. The "text" field is not
  // stored, so each text is rebuilt from the field's postings: its terms in position order,
  // one space apart, with a stand-in that the tokenizer drops as too long wherever it had
  // dropped a token. Mostly, indexed again, the text gives the same terms at the same
  // positions and the same field length; where it does not (a lower-cased term that the
  // tokenizer splits, or drops for its length, such as "i̇stanbul" from "İstanbul"), the
  // document also comes with its terms, which add_tokens() indexes as they are. Either way it
  // is found and scored as the original was. The text is the original only where that was
  // lower case words one space apart. Fails with DataCorruption
  // on postings or a stored document that cannot be read, and on a text that would exceed
  // 1 GiB.
  Result<std::vector<IndexedText>, CoreError> indexed_texts() const;
  // The text that indexed_texts() gives for a document indexed with `text`.
  std::string indexed_form(std::string_view text) const;

 private:
  struct State;
  explicit TextIndex(std::unique_ptr<State> state);
  // The writer with `budget` bytes and the reader over `index`, with the field handles.
  static Result<TextIndex, CoreError> assemble(brennox::index::Index index, uint64_t budget);

  std::unique_ptr<State> state_;
};

}  // namespace kovadb::text
