/*
 * Builds a transducer map in one pass over sorted keys. `stack_` holds the nodes on the path of
 * the last key, root first, each with at most one pending transition whose target is still open.
 * `insert` moves outputs along the prefix shared with the new key, `compile_from` closes the rest
 * from the leaf up, and `compile` finds an equal node in the registry or encodes a new one.
 * Children are thus written before their parents. `finish` must come last, as it drops the
 * registry that `insert` needs.
 */
#include "text_engine/fst/builder.h"

#include <algorithm>
#include <compare>
#include <cstring>

#include "src/common/check.h"
#include "text_engine/fst/format.h"

namespace brennox::fst {

namespace {

void put_le(std::vector<uint8_t>& out, uint64_t v, uint8_t nbytes) {
  for (uint8_t i = 0; i < nbytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t fnv_fold(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001b3ull; }

}  // namespace

Registry::Registry() : cells_(kBuckets * kCellsPerBucket) {}

// A miss claims a cell at once; the caller must record its address with `set_addr` before the next
// `entry`, which may move the cell.
Registry::Lookup Registry::entry(const BuilderNode& node) {
  uint64_t h = 0xcbf29ce484222325ull;
  h = fnv_fold(h, node.is_final ? 1 : 0);
  h = fnv_fold(h, node.final_output);
  for (const Transition& t : node.trans) {
    h = fnv_fold(h, t.input);
    h = fnv_fold(h, t.out);
    h = fnv_fold(h, t.addr);
  }
  const size_t first = (h % kBuckets) * kCellsPerBucket;
  for (size_t k = 0; k < kCellsPerBucket; ++k) {
    Cell& c = cells_[first + k];
    // Cells without an address are skipped even when the nodes are equal: an unused cell holds a
    // default node, which equals a non-final node without transitions.
    if (c.addr != kNoneAddressValue && c.node == node) {
      uint64_t addr = c.addr;
      std::rotate(cells_.begin() + first, cells_.begin() + first + k,
                  cells_.begin() + first + k + 1);
      return Lookup{true, addr, first};
    }
  }
  // The least recently used cell takes the node and moves to the front. Its address is
  // unknown until the node is written.
  const size_t last = first + kCellsPerBucket - 1;
  cells_[last].node = node;
  cells_[last].addr = kNoneAddressValue;
  std::rotate(cells_.begin() + first, cells_.begin() + last, cells_.begin() + last + 1);
  return Lookup{false, 0, first};
}

Builder::Builder(common::ByteSink& sink) : sink_(&sink), registry_(std::make_unique<Registry>()) {
  stack_.reserve(64);
  stack_.push_back(Unfinished{});
}

Result<Builder> Builder::new_type(common::ByteSink& sink, uint64_t map_type) {
  Builder b(sink);
  uint8_t header[16];
  uint64_t version = kVersion;
  std::memcpy(header, &version, 8);
  std::memcpy(header + 8, &map_type, 8);
  KOVA_TRY(b.write_all(header));
  return b;
}

common::IoResult<void> Builder::write_all(std::span<const uint8_t> bytes) {
  KOVA_TRY(sink_->write_all(bytes));
  count_ += bytes.size();
  return {};
}

Result<void> Builder::insert(std::span<const uint8_t> key, Output value) {
  KOVA_CHECK(registry_ != nullptr, "transducer builder used after finish");
  if (last_key_) {
    const std::vector<uint8_t>& prev = *last_key_;
    auto cmp =
        std::lexicographical_compare_three_way(key.begin(), key.end(), prev.begin(), prev.end());
    if (cmp == 0) {
      return kovadb::unexpected(Error(raw::Error::duplicate_key({key.begin(), key.end()})));
    }
    if (cmp < 0) {
      return kovadb::unexpected(
          Error(raw::Error::out_of_order(prev, std::vector<uint8_t>(key.begin(), key.end()))));
    }
    last_key_->assign(key.begin(), key.end());
  } else {
    last_key_.emplace(key.begin(), key.end());
  }

  // The empty key sorts before all others, so it can only come first. No transition can carry its
  // value, so the root does.
  if (key.empty()) {
    len_ = 1;
    stack_[0].node.is_final = true;
    stack_[0].node.final_output = value;
    return {};
  }

  Output out = value;
  size_t i = 0;
  // Keeps the smaller output on each shared transition and pushes the surplus down. With "ab" = 5
  // stored, adding "ac" = 3 lowers a from 5 to 3, raises b from 0 to 2 and leaves 0 for c, so both
  // sums hold. The walk stops at the last key's leaf, which has no pending transition.
  while (i < key.size() && stack_[i].has_last && stack_[i].last_input == key[i]) {
    Output p = stack_[i].last_out;
    ++i;
    Output common = std::min(p, out);
    Output surplus = p - common;
    stack_[i - 1].last_out = common;
    out -= common;
    if (surplus > 0) {
      Unfinished& below = stack_[i];
      // A key ending here also lost the surplus above: with "a" = 5, adding "ab" = 3 leaves 3 on a
      // and a final output of 2.
      if (below.node.is_final) below.node.final_output += surplus;
      for (Transition& t : below.node.trans) t.out += surplus;
      if (below.has_last) below.last_out += surplus;
    }
  }
  if (i == key.size()) {
    KOVA_CHECK(out == 0, "assertion failed: out.is_zero()");
    return {};
  }
  ++len_;
  // Nodes deeper than i can no longer change, since later keys sort after this one.
  KOVA_TRY(compile_from(i));
  add_suffix(key.subspan(i), out);
  return {};
}

void Builder::add_suffix(std::span<const uint8_t> suffix, Output out) {
  if (suffix.empty()) return;
  Unfinished& top = stack_.back();
  top.has_last = true;
  top.last_input = suffix[0];
  // The first new transition carries all of the remaining value and the later ones 0, keeping
  // outputs near the root.
  top.last_out = out;
  for (size_t j = 1; j < suffix.size(); ++j) {
    Unfinished u;
    u.has_last = true;
    u.last_input = suffix[j];
    u.last_out = 0;
    stack_.push_back(std::move(u));
  }
  Unfinished leaf;
  leaf.node.is_final = true;
  stack_.push_back(std::move(leaf));
}

Result<void> Builder::compile_from(size_t depth) {
  uint64_t addr = kNoneAddress;
  while (stack_.size() > depth + 1) {
    Unfinished e = std::move(stack_.back());
    stack_.pop_back();
    if (addr == kNoneAddress) {
      KOVA_CHECK(!e.has_last, "assertion failed: unfinished.last.is_none()");
    } else {
      KOVA_CHECK(e.has_last, "transducer builder lost a pending transition");
      e.node.trans.push_back(Transition{e.last_input, e.last_out, addr});
    }
    KOVA_ASSIGN_OR_RETURN(addr, compile(e.node));
    KOVA_CHECK(addr != kNoneAddress, "transducer node compiled to no address");
  }
  Unfinished& top = stack_.back();
  // If nothing was popped, the top has no pending transition, so the unset address is never
  // stored.
  if (top.has_last) {
    top.node.trans.push_back(Transition{top.last_input, top.last_out, addr});
    top.has_last = false;
  }
  return {};
}

Result<uint64_t> Builder::compile(const BuilderNode& node) {
  if (node.is_final && node.trans.empty() && node.final_output == 0) return kEmptyAddress;
  Registry::Lookup lookup = registry_->entry(node);
  if (lookup.found) return lookup.addr;
  scratch_.clear();
  encode_node(node, count_, scratch_);
  KOVA_TRY(write_all(scratch_));
  uint64_t addr = count_ - 1;
  // Unchanged on a registry hit, so it names the node ending just before `count_`; encode_node
  // relies on this to omit the address of an adjacent target.
  last_addr_ = addr;
  registry_->set_addr(lookup.cell, addr);
  return addr;
}

void Builder::encode_node(const BuilderNode& node, uint64_t start,
                          std::vector<uint8_t>& out) const {
  const size_t n = node.trans.size();
  // A written target ends before `start`, so its distance is at least 1 and 0 is free to mean the
  // empty node.
  auto delta_of = [start](uint64_t addr) { return addr == kEmptyAddress ? 0 : start - addr; };

  if (!node.is_final && n == 1) {
    const Transition& t = node.trans[0];
    const uint8_t code = common_input_code(t.input);
    if (t.out == 0 && t.addr == last_addr_) {
      if (code == 0) out.push_back(t.input);
      out.push_back(static_cast<uint8_t>((kStateNext << 6) | code));
      return;
    }
    const uint8_t o = t.out == 0 ? 0 : pack_size(t.out);
    const uint64_t delta = delta_of(t.addr);
    const uint8_t ts = pack_size(delta);
    if (o > 0) put_le(out, t.out, o);
    put_le(out, delta, ts);
    out.push_back(static_cast<uint8_t>((ts << 4) | o));
    if (code == 0) out.push_back(t.input);
    out.push_back(static_cast<uint8_t>((kStateOneTrans << 6) | code));
    return;
  }

  // All outputs share one width, as do all distances, so fields can be located by index. One
  // nonzero output makes every output be stored, zeros included.
  bool has_outputs = node.final_output != 0;
  uint8_t o = node.is_final ? pack_size(node.final_output) : 1;
  uint8_t ts = 0;
  for (const Transition& t : node.trans) {
    if (t.out != 0) has_outputs = true;
    o = std::max(o, pack_size(t.out));
    ts = std::max(ts, pack_size(delta_of(t.addr)));
  }
  if (has_outputs) {
    if (node.is_final) put_le(out, node.final_output, o);
    for (size_t i = n; i-- > 0;) put_le(out, node.trans[i].out, o);
  }
  for (size_t i = n; i-- > 0;) put_le(out, delta_of(node.trans[i].addr), ts);
  for (size_t i = n; i-- > 0;) out.push_back(node.trans[i].input);
  if (n > kIndexThreshold) {
    size_t at = out.size();
    // Each input byte gets a slot with its transition's index; 255 fills the others, and with 256
    // transitions no filler remains.
    out.resize(at + 256, 255);
    for (size_t i = 0; i < n; ++i) out[at + node.trans[i].input] = static_cast<uint8_t>(i);
  }
  out.push_back(static_cast<uint8_t>((ts << 4) | (has_outputs ? o : 0)));
  const bool count_in_state = n >= 1 && n <= 63;
  // A count of 256 does not fit in a byte and is stored as 1, which is free because a real count
  // of 1 goes into the state byte.
  if (!count_in_state) out.push_back(n == 256 ? 1 : static_cast<uint8_t>(n));
  out.push_back(static_cast<uint8_t>((node.is_final ? 0x40 : 0) | (count_in_state ? n : 0)));
}

Result<void> Builder::finish() {
  KOVA_CHECK(registry_ != nullptr, "transducer builder finished twice");
  KOVA_TRY(compile_from(0));
  KOVA_CHECK(stack_.size() == 1 && !stack_[0].has_last,
             "assertion failed: self.stack[0].last.is_none()");
  BuilderNode root = std::move(stack_[0].node);
  stack_.clear();
  // A map with just the empty key and value 0 has the empty node as root, which writes no bytes,
  // so the trailer must store the address.
  KOVA_ASSIGN_OR_RETURN(uint64_t root_addr, compile(root));
  uint8_t trailer[16];
  std::memcpy(trailer, &len_, 8);
  std::memcpy(trailer + 8, &root_addr, 8);
  KOVA_TRY(write_all(trailer));
  KOVA_TRY(sink_->flush());
  registry_.reset();
  return {};
}

}  // namespace brennox::fst
