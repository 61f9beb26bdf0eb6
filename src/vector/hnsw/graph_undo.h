// GraphUndo: takes back what a run of inserts did to one graph (the nodes it added, the lists
// of older nodes it changed, the entry point and the level generator), so that a write that
// fails part-way leaves the graph as it was; and ListJournal, the old lists it keeps for that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "src/common/release_memory.h"
#include "src/vector/hnsw/index/mod.h"
#include "src/vector/hnsw/node_storage.h"

namespace kovadb::hnsw {

// The lists of the nodes below first() as they were before their first change, saved by the
// node storage it is set on (NodeStorage::set_journal) as that change comes.
// The saved lists go into blocks the journal owns and frees whole: on the calling thread's heap
// while it runs alone, and mapped from the system once concurrent, so that a run on the pool's
// threads leaves nothing behind in their heap arenas when the journal goes.
// Thread-safety: single-threaded until go_concurrent(); from then on save() may run from many
// threads at once, each node's under that node's lock (the parallel builder's rule for writing
// a node's lists). restore() is single-threaded.
class ListJournal {
 public:
  explicit ListJournal(size_t first);
  ~ListJournal();
  ListJournal(const ListJournal&) = delete;
  ListJournal& operator=(const ListJournal&) = delete;

  size_t first() const { return first_; }
  // Saves the node's lists at every level unless they are saved already. REQUIRES: id < first().
  void save(const NodeStorage& storage, uint32_t id);
  // Lets save() run concurrently from now on (one byte per node then says what is saved).
  // REQUIRES: no save() runs meanwhile.
  void go_concurrent();
  // Puts every saved list back (the journal must not be set on `storage` meanwhile). Allocates
  // nothing.
  void restore(NodeStorage& storage);

 private:
  // A run of saved nodes, each as 32-bit words: its id, its level-0 count, its number of upper
  // levels U, the U upper-level counts, then the ids of level 0 and of each upper level.
  struct Block {
    Block* next;
    size_t bytes;  // of the block, header included
    size_t words;  // room after the header
    size_t used;
    uint32_t* data() { return reinterpret_cast<uint32_t*>(this + 1); }
  };
  // Room for `words` words in the last block, or in a new one. Guarded by mu_ once concurrent.
  uint32_t* claim(size_t words);
  void free_blocks();

  size_t first_;
  // Which nodes are saved: the few a sequential run touches in a set, or, once concurrent, one
  // byte per node (each read and written under its node's lock).
  absl::flat_hash_set<uint32_t> saved_ids_;
  std::vector<uint8_t, PageAllocator<uint8_t>> saved_flags_;
  std::mutex mu_;
  Block* head_ = nullptr;  // guarded by mu_ once concurrent, as tail_
  Block* tail_ = nullptr;
};

// Records a graph's state when made and takes the graph back to it on roll_back(). The graph may
// move meanwhile (into a builder and back): every call names where it is now. A graph that keeps
// SQ8 vectors not trained yet (at most a few hundred nodes, whose training the run may do) is
// copied whole instead.
class GraphUndo {
 public:
  // Starts recording on `graph`. REQUIRES: no journal set on the graph's storage.
  explicit GraphUndo(HNSWIndex& graph);
  ~GraphUndo();
  GraphUndo(const GraphUndo&) = delete;
  GraphUndo& operator=(const GraphUndo&) = delete;

  // Takes `graph` back to its recorded state and stops recording.
  void roll_back(HNSWIndex& graph);
  // Stops recording and keeps what changed.
  void keep(HNSWIndex& graph);
  // The same for a graph whose journal its owner has unset already (a graph that changes no
  // more).
  void release();
  // Whether roll_back() or keep() was called.
  bool done() const { return done_; }

 private:
  size_t nodes_;
  std::optional<uint32_t> entry_point_;
  uint64_t rng_state_;
  std::optional<HNSWIndex> copy_;
  ListJournal journal_;
  bool done_ = false;
};

}  // namespace kovadb::hnsw
