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

#include "src/vector/hnsw/index/mod.h"
#include "src/vector/hnsw/node_storage.h"

namespace kovadb::hnsw {

// The lists of the nodes below first() as they were before their first change, saved by the
// node storage it is set on (NodeStorage::set_journal) as that change comes.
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
  // A node's lists: its level-0 ids in level0_ids_ from `offset`, and its upper-level lists.
  struct Saved {
    uint32_t id = 0;
    uint32_t count = 0;
    size_t offset = 0;
    std::unique_ptr<NodeStorage::UpperLists> upper;  // null: the node had none
  };

  size_t first_;
  // Which nodes are saved: the few a sequential run touches in a set, or, once concurrent, one
  // byte per node (each read and written under its node's lock).
  absl::flat_hash_set<uint32_t> saved_ids_;
  std::unique_ptr<uint8_t[]> saved_flags_;
  std::mutex mu_;
  std::vector<Saved> saved_;          // guarded by mu_ once concurrent
  std::vector<uint32_t> level0_ids_;  // guarded by mu_ once concurrent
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
