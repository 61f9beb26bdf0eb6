/*
 * Reads a map straight from its bytes, decoding one node at a time as a walk reaches it. A lookup
 * starts at the root, follows one transition per key byte and sums the outputs on the way; a
 * stream goes depth first with an explicit stack, so keys come out in byte order. Opening checks
 * only the size, the version and a zero root, so later reads rest on the bounds checks of node
 * decoding and target resolution. The union merges streams through a heap that holds at most one
 * pending key per stream.
 */
#include "text_engine/fst/fst.h"

#include <algorithm>
#include <cstring>

#include "src/common/check.h"

namespace brennox::fst {

namespace {

kovadb::Unexpected<Error> corrupt() { return kovadb::unexpected(Error(raw::Error::format())); }

uint64_t load_u64(Bytes b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Node decoding

Result<Node> Node::decode(Bytes data, uint64_t version, uint64_t addr) {
  Node n;
  n.data_ = data.data();
  n.addr_ = addr;
  if (addr == kEmptyAddress) return n;  // final, no transitions, output 0

  // Every node byte lies in the node area between the header and the trailer.
  if (data.size() < kHeaderBytes + kTrailerBytes) return corrupt();
  const uint64_t area_end = data.size() - kTrailerBytes;
  if (addr < kHeaderBytes || addr >= area_end) return corrupt();
  // The node spans [addr - below, addr]; `below` must keep it inside the area.
  auto fits = [&](uint64_t below) { return below <= addr - kHeaderBytes; };

  const uint8_t state = data[addr];
  const uint8_t c = state & 63;
  const uint8_t form = state >> 6;
  n.is_final_ = false;
  if (form == kStateNext || form == kStateOneTrans) {
    // Code 0 means the input byte sits just below the state byte. A state of 0xC5 is form 3 with
    // code 5, so rank 4, which is 'a', and k is 0.
    const uint64_t k = c == 0 ? 1 : 0;
    if (!fits(k)) return corrupt();
    n.single_input_ = c != 0 ? common_input_byte(c) : data[addr - 1];
    n.ntrans_ = 1;
    if (form == kStateNext) {
      n.form_ = Form::kNext;
      n.start_ = addr - k;
      if (n.start_ <= kHeaderBytes) return corrupt();  // the target lies just below
      n.single_addr_ = n.start_ - 1;
      return n;
    }
    n.form_ = Form::kOneTrans;
    if (!fits(k + 1)) return corrupt();
    const uint8_t p = data[addr - k - 1];
    const uint8_t t = p >> 4, o = p & 15;
    if (t > 8 || o > 8) return corrupt();
    // From the state byte downwards lie the optional input byte, the pack byte, t delta bytes and
    // o output bytes. For 00 10 8A at offsets 16 to 18, the pack byte 0x10 gives t = 1 and o = 0,
    // so below is 2 and the node starts at 16.
    const uint64_t below = k + 1 + t + o;
    if (!fits(below)) return corrupt();
    n.tsize_ = t;
    n.osize_ = o;
    n.start_ = addr - below;
    const uint64_t delta = n.read_le(addr - k - 1 - t, t);
    n.single_out_ = o == 0 ? 0 : n.read_le(addr - k - 1 - t - o, o);
    KOVA_ASSIGN_OR_RETURN(n.single_addr_, n.resolve(delta));
    return n;
  }

  n.form_ = Form::kGeneral;
  n.is_final_ = (state & 0x40) != 0;
  uint64_t m = 0;
  uint32_t count = c;
  if (c == 0) {
    if (!fits(1)) return corrupt();
    count = data[addr - 1];
    // A count of 1 fits in the state byte, which frees 1 in the count byte to stand for 256, a
    // value one byte can't hold. A count byte of 0 stays 0: a node with no transitions.
    if (count == 1) count = 256;
    m = 1;
  }
  if (!fits(m + 1)) return corrupt();
  const uint8_t p = data[addr - m - 1];
  const uint8_t t = p >> 4, o = p & 15;
  if (t > 8 || o > 8) return corrupt();
  const uint64_t x = (version >= 2 && count > kIndexThreshold) ? 256 : 0;
  const uint64_t total = uint64_t{count} + uint64_t{count} * t + x;
  // With at most 256 transitions and 8-byte fields this sum stays within a few thousand, so it
  // can't overflow before fits() tests it. input(), transition() and find_input() rely on this
  // span when they read the node's bytes.
  const uint64_t below = m + 1 + total + uint64_t{count} * o + (n.is_final_ ? o : 0);
  if (!fits(below)) return corrupt();
  n.ntrans_ = count;
  n.tsize_ = t;
  n.osize_ = o;
  n.count_bytes_ = static_cast<uint8_t>(m);
  n.index_bytes_ = static_cast<uint16_t>(x);
  n.start_ = addr - below;
  if (n.is_final_ && o > 0) {
    n.final_output_ = n.read_le(addr - m - 1 - total - uint64_t{count} * o - o, o);
  }
  return n;
}

uint64_t Node::read_le(uint64_t at, uint8_t nbytes) const {
  uint64_t v = 0;
  for (uint8_t i = 0; i < nbytes; ++i) v |= uint64_t{data_[at + i]} << (8 * i);
  return v;
}

// A delta counts back from the node's first byte, not from its address, and 0 is kept for the
// empty final node. With start_ at 24, a delta of 1 gives 23.
Result<uint64_t> Node::resolve(uint64_t delta) const {
  if (delta == 0) return kEmptyAddress;
  // Targets are written before the node: strictly below its first byte, inside the area.
  if (delta > start_ || start_ - delta < kHeaderBytes) return corrupt();
  return start_ - delta;
}

uint8_t Node::input(uint32_t i) const {
  KOVA_CHECK(i < ntrans_, "transition index out of range");
  if (form_ != Form::kGeneral) return single_input_;
  return data_[addr_ - count_bytes_ - 1 - index_bytes_ - i - 1];
}

Result<NodeTransition> Node::transition(uint32_t i) const {
  KOVA_CHECK(i < ntrans_, "transition index out of range");
  if (form_ == Form::kNext || form_ == Form::kOneTrans) {
    return NodeTransition{single_input_, single_out_, single_addr_};
  }
  // Inputs, deltas and outputs are three arrays that grow downwards, so transition 0 has the
  // highest address in each. With base 30, two transitions, one-byte fields and no index,
  // transition 1 has its input at 28, its delta at 26 and its output at 24.
  const uint64_t base = addr_ - count_bytes_ - 1;
  NodeTransition t;
  t.input = data_[base - index_bytes_ - i - 1];
  const uint64_t delta = read_le(base - index_bytes_ - ntrans_ - uint64_t{i + 1} * tsize_, tsize_);
  KOVA_ASSIGN_OR_RETURN(t.addr, resolve(delta));
  if (osize_ > 0) {
    const uint64_t total = uint64_t{ntrans_} + uint64_t{ntrans_} * tsize_ + index_bytes_;
    t.out = read_le(base - total - uint64_t{i + 1} * osize_, osize_);
  }
  return t;
}

std::optional<uint32_t> Node::find_input(uint8_t b) const {
  switch (form_) {
    case Form::kEmptyFinal:
      return std::nullopt;
    case Form::kNext:
    case Form::kOneTrans:
      if (single_input_ == b) return 0;
      return std::nullopt;
    case Form::kGeneral:
      break;
  }
  const uint64_t base = addr_ - count_bytes_ - 1;
  if (index_bytes_ != 0) {
    // The index lies just below the pack byte and maps a byte value to a transition number. A
    // number at or past the transition count marks a byte with no transition.
    uint32_t i = data_[base - 256 + b];
    if (i >= ntrans_) return std::nullopt;
    return i;
  }
  const uint64_t lowest = base - ntrans_;
  for (uint32_t p = 0; p < ntrans_; ++p) {
    // Inputs are stored in descending order by address, so position p from the bottom is
    // transition ntrans_ - 1 - p.
    if (data_[lowest + p] == b) return ntrans_ - 1 - p;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Opening and lookups

kovadb::Result<std::shared_ptr<const Fst>, raw::Error> Fst::open(common::SharedBytes bytes) {
  Bytes b = bytes.as_slice();
  if (b.size() < 32) return kovadb::unexpected(raw::Error::format());
  FstMeta meta;
  meta.version = load_u64(b, 0);
  if (meta.version != 1 && meta.version != 2) {
    return kovadb::unexpected(raw::Error::version_mismatch(kVersion, meta.version));
  }
  meta.map_type = load_u64(b, 8);
  meta.root_addr = load_u64(b, b.size() - 8);
  meta.len = load_u64(b, b.size() - 16);
  // The empty final node can be the root only when the map has no node bytes, just the 32 of
  // header and trailer. Other root addresses are checked when the root is decoded.
  if (meta.root_addr == kEmptyAddress && b.size() != 32) {
    return kovadb::unexpected(raw::Error::format());
  }
  return std::shared_ptr<const Fst>(new Fst(std::move(bytes), meta));
}

Result<std::optional<uint64_t>> Fst::get(Bytes key) const {
  KOVA_ASSIGN_OR_RETURN(Node node, root());
  uint64_t out = 0;
  for (uint8_t b : key) {
    std::optional<uint32_t> i = node.find_input(b);
    if (!i) return std::optional<uint64_t>();
    KOVA_ASSIGN_OR_RETURN(NodeTransition t, node.transition(*i));
    out += t.out;
    KOVA_ASSIGN_OR_RETURN(node, this->node(t.addr));
  }
  if (!node.is_final()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(out + node.final_output());
}

Result<std::optional<uint64_t>> Fst::empty_final_output() const {
  KOVA_ASSIGN_OR_RETURN(Node r, root());
  if (!r.is_final()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(r.final_output());
}

// ---------------------------------------------------------------------------------------
// Streams

bool KeyBound::exceeded_by(Bytes k) const {
  auto cmp = std::lexicographical_compare_three_way(k.begin(), k.end(), key.begin(), key.end());
  switch (kind) {
    case BoundKind::kIncluded:
      return cmp > 0;
    case BoundKind::kExcluded:
      return cmp >= 0;
    case BoundKind::kUnbounded:
      break;
  }
  return false;
}

Result<Stream> StreamBuilder::into_stream() const {
  Stream s(fst_, aut_, upper_);
  KOVA_TRY(s.seek_lower(lower_));
  return s;
}

Stream::Stream(std::shared_ptr<const Fst> fst, const Automaton* aut, KeyBound upper)
    : fst_(std::move(fst)), aut_(aut), upper_(std::move(upper)) {
  key_.reserve(128);
}

Stream::StackEntry Stream::entry(const Node& node, uint32_t next, uint64_t out,
                                 Automaton::State state) const {
  return StackEntry{node, next, out, next >= node.len(), state};
}

Result<void> Stream::seek_lower(const KeyBound& lower) {
  const bool lower_empty = lower.is_unbounded() || lower.key.empty();
  const bool upper_is_excluded_empty = upper_.kind == BoundKind::kExcluded && upper_.key.empty();
  // The empty key has no transition to step over, so the stack can't produce it; its output is
  // held apart and next() deals with it first.
  if ((lower.is_unbounded() || (lower.kind == BoundKind::kIncluded && lower.key.empty())) &&
      !upper_is_excluded_empty) {
    KOVA_ASSIGN_OR_RETURN(empty_output_, fst_->empty_final_output());
  }
  const Automaton::State start = aut_ ? aut_->start() : 0;
  KOVA_ASSIGN_OR_RETURN(Node node, fst_->root());
  if (lower_empty) {
    stack_.push_back(entry(node, 0, 0, start));
    return {};
  }
  uint64_t out = 0;
  Automaton::State state = start;
  for (uint8_t b : lower.key) {
    std::optional<uint32_t> i = node.find_input(b);
    if (!i) {
      // No stored key continues with b here, so the stream resumes at the first larger input. If
      // there is none, the entry is done: seeking "bb" among a, b, ba and c drops back to the root
      // and goes on with c.
      uint32_t next = node.len();
      for (uint32_t j = 0; j < node.len(); ++j) {
        if (node.input(j) > b) {
          next = j;
          break;
        }
      }
      stack_.push_back(entry(node, next, out, state));
      return {};
    }
    KOVA_ASSIGN_OR_RETURN(NodeTransition t, node.transition(*i));
    stack_.push_back(entry(node, *i + 1, out, state));
    key_.push_back(b);
    out += t.out;
    if (aut_) state = aut_->accept(state, b);
    KOVA_ASSIGN_OR_RETURN(node, fst_->node(t.addr));
  }
  // An included bound may itself be a key, so the last step is undone and next() takes it again,
  // checking finality and the automaton there. An excluded bound starts at the children, since its
  // extensions sort after it.
  if (lower.kind == BoundKind::kIncluded) {
    StackEntry& top = stack_.back();
    top.next_trans -= 1;
    top.done = false;
    key_.pop_back();
  } else {
    stack_.push_back(entry(node, 0, out, state));
  }
  return {};
}

Result<bool> Stream::next() {
  if (ended_) return false;
  if (empty_output_) {
    uint64_t out = *empty_output_;
    empty_output_.reset();
    if (!aut_ || aut_->is_match(aut_->start())) {
      key_.clear();
      value_ = out;
      return true;
    }
  }
  // key_ stays one byte shorter than the stack: popping a done entry drops the byte that led to
  // it, and the root has none.
  while (!stack_.empty()) {
    StackEntry e = stack_.back();
    stack_.pop_back();
    if (e.done) {
      if (!key_.empty()) key_.pop_back();
      continue;
    }
    KOVA_ASSIGN_OR_RETURN(NodeTransition t, e.node.transition(e.next_trans));
    stack_.push_back(entry(e.node, e.next_trans + 1, e.out, e.state));
    const uint64_t out = e.out + t.out;
    const Automaton::State state = aut_ ? aut_->accept(e.state, t.input) : 0;
    key_.push_back(t.input);
    KOVA_ASSIGN_OR_RETURN(Node target, fst_->node(t.addr));
    StackEntry child = entry(target, 0, out, state);
    // A pruned child is still pushed, since its pop is what takes the byte off key_.
    if (aut_ && !aut_->can_match(state)) child.done = true;
    stack_.push_back(child);
    // Paths come in ascending order and a prefix sorts before its extensions, so once this path is
    // past the bound nothing later can be in range.
    if (upper_.exceeded_by(Bytes(key_.data(), key_.size()))) {
      stack_.clear();
      ended_ = true;
      return false;
    }
    if (target.is_final() && (!aut_ || aut_->is_match(state))) {
      value_ = out + target.final_output();
      return true;
    }
  }
  ended_ = true;
  return false;
}

// ---------------------------------------------------------------------------------------
// Union

namespace {

// Heap order: smallest key first, then smallest output.
struct SlotGreater {
  template <typename S>
  bool operator()(const S& a, const S& b) const {
    auto c = std::lexicographical_compare_three_way(a.key.begin(), a.key.end(), b.key.begin(),
                                                    b.key.end());
    if (c != 0) return c > 0;
    return a.out > b.out;
  }
};

}  // namespace

Result<Union> Union::make(std::vector<std::unique_ptr<Streamer>> streams) {
  Union u;
  u.streams_ = std::move(streams);
  for (size_t i = 0; i < u.streams_.size(); ++i) KOVA_TRY(u.refill(Slot{i, {}, 0}));
  return u;
}

// The key is copied because the stream's view lasts only until its next step. An ended stream
// leaves no slot and so drops out of the heap.
Result<void> Union::refill(Slot slot) {
  Streamer& s = *streams_[slot.index];
  KOVA_ASSIGN_OR_RETURN(bool has, s.next());
  if (!has) return {};
  Bytes k = s.key();
  slot.key.assign(k.begin(), k.end());
  slot.out = s.value();
  heap_push(std::move(slot));
  return {};
}

void Union::heap_push(Slot slot) {
  heap_.push_back(std::move(slot));
  std::push_heap(heap_.begin(), heap_.end(), SlotGreater{});
}

Union::Slot Union::heap_pop() {
  std::pop_heap(heap_.begin(), heap_.end(), SlotGreater{});
  Slot s = std::move(heap_.back());
  heap_.pop_back();
  return s;
}

Result<bool> Union::next() {
  // The stream that gave the last key is advanced only now, and before the emptiness test: with a
  // single stream the heap is empty after each step.
  for (size_t index : to_refill_) KOVA_TRY(refill(Slot{index, {}, 0}));
  to_refill_.clear();
  if (heap_.empty()) return false;
  Slot top = heap_pop();
  key_ = std::move(top.key);
  values_.clear();
  values_.push_back(IndexedValue{top.index, top.out});
  to_refill_.push_back(top.index);
  // Streams with the same key surface one after another, smallest output first, so values_ is not
  // in stream order. With strictly ascending streams, a refilled one holds a larger key and can't
  // be met again in this loop.
  while (!heap_.empty() && heap_.front().key == key_) {
    Slot same = heap_pop();
    values_.push_back(IndexedValue{same.index, same.out});
    KOVA_TRY(refill(std::move(same)));
  }
  return true;
}

}  // namespace brennox::fst
