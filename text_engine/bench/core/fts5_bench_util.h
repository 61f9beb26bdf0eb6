// The SQLite FTS5 peer of the indexing benchmarks: the records of a corpus inserted into an
// in-memory FTS5 table in one transaction. Only with BRENNOX_BENCH_HAVE_SQLITE.
#pragma once

#if BRENNOX_BENCH_HAVE_SQLITE
#include <cstddef>
#include <cstdint>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "text_engine/bench/core/bench_util.h"

namespace brennox::bench {

// Each iteration inserts every (id, text) pair of the corpus into a new in-memory table docs
// USING fts5(id, text), in one transaction on one thread. An SQLite without FTS5 ends the
// benchmark with an error; so does a failed insert.
inline void fts5_insert_corpus(benchmark::State& state, const KilobyteCorpus& c) {
  const size_t docs = c.ids.size();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    if (sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(id, text)", nullptr, nullptr,
                     nullptr) != SQLITE_OK) {
      state.SkipWithError("no FTS5");
      sqlite3_close(db);
      break;
    }
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO docs(id, text) VALUES (?, ?)", -1, &insert, nullptr);
    for (size_t d = 0; d < docs; ++d) {
      sqlite3_bind_text(insert, 1, c.ids[d].data(), static_cast<int>(c.ids[d].size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, c.texts[d].data(), static_cast<int>(c.texts[d].size()),
                        SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

}  // namespace brennox::bench
#endif
