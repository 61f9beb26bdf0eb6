/*
 * Keeps each file as a Node that the path map and the open handles share through shared_ptr, so a
 * handle keeps working after its path is renamed or removed. Operations take the file system's
 * mutex and then, apart from size and existence queries, ask tick() whether to fail before they
 * touch any bytes. That order is what makes an injected failure leave the file as it was. Writes
 * and truncations change the current bytes only, sync copies them to the synced bytes, and
 * drop_unsynced() copies them back.
 */
#include "src/kova/memory_file_system.h"

#include <cerrno>
#include <cstring>

namespace kovadb::kova {

struct MemoryFileSystem::Node {
  std::vector<uint8_t> data;
  std::vector<uint8_t> synced;
  const void* lock_owner = nullptr;  // the MemoryFile holding the lock, if any
};

namespace {

class CopyRegion final : public MappedRegion {
 public:
  explicit CopyRegion(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint8_t* data() override { return bytes_.data(); }
  size_t size() const override { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

class MemoryFile final : public File {
 public:
  MemoryFile(MemoryFileSystem* fs, std::shared_ptr<MemoryFileSystem::Node> node)
      : fs_(fs), node_(std::move(node)) {}
  // Closing the handle is what releases its lock. A stale owner pointer would keep other handles
  // locked out. This also uses the file system's mutex, so the file system has to be still alive.
  ~MemoryFile() override {
    std::lock_guard<std::mutex> lock(fs_->mu_);
    if (node_->lock_owner == this) node_->lock_owner = nullptr;
  }

  Result<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> out) override {
    std::lock_guard<std::mutex> lock(fs_->mu_);
    if (auto e = fs_->tick(FsOp::kRead)) return unexpected(*e);
    const auto& d = node_->data;
    // Reading at or past the end gives zero bytes, not an error. Returning here also keeps the
    // subtraction below from wrapping.
    if (offset >= d.size()) return size_t{0};
    // A read may be short: 4 bytes asked for at offset 8 of a 10-byte file give 2.
    size_t n = std::min<uint64_t>(out.size(), d.size() - offset);
    if (n > 0) std::memcpy(out.data(), d.data() + offset, n);
    return n;
  }

  Result<void, IoError> write_at(uint64_t offset, ByteSpan data) override {
    std::lock_guard<std::mutex> lock(fs_->mu_);
    if (auto e = fs_->tick(FsOp::kWrite)) return unexpected(*e);
    auto& d = node_->data;
    // A write past the end fills the gap with zeros: 4 bytes at offset 16 of a 10-byte file make
    // it 20 long, with bytes 10 to 15 zero.
    if (offset + data.size() > d.size()) d.resize(offset + data.size());
    if (!data.empty()) std::memcpy(d.data() + offset, data.data(), data.size());
    return {};
  }

  Result<uint64_t, IoError> size() override {
    std::lock_guard<std::mutex> lock(fs_->mu_);
    return static_cast<uint64_t>(node_->data.size());
  }

  Result<void, IoError> sync() override {
    std::lock_guard<std::mutex> lock(fs_->mu_);
    if (auto e = fs_->tick(FsOp::kSync)) return unexpected(*e);
    // Copies the whole file, so the synced state is one complete earlier state and not a mix of
    // writes.
    node_->synced = node_->data;
    return {};
  }

  Result<void, IoError> truncate(uint64_t length) override {
    std::lock_guard<std::mutex> lock(fs_->mu_);
    if (auto e = fs_->tick(FsOp::kTruncate)) return unexpected(*e);
    // A longer length extends the file with zeros. The synced bytes keep their old length until
    // the next sync.
    node_->data.resize(length);
    return {};
  }

  Result<void, IoError> lock_exclusive() override {
    std::lock_guard<std::mutex> lock(fs_->mu_);
    if (auto e = fs_->tick(FsOp::kLock)) return unexpected(*e);
    // The owner may lock again; another handle on the same file is refused at once and never
    // waits.
    if (node_->lock_owner != nullptr && node_->lock_owner != this)
      return unexpected(IoError::from_errno(EWOULDBLOCK));
    node_->lock_owner = this;
    return {};
  }

  Result<std::unique_ptr<MappedRegion>, IoError> map() override {
    std::lock_guard<std::mutex> lock(fs_->mu_);
    if (auto e = fs_->tick(FsOp::kMap)) return unexpected(*e);
    return std::unique_ptr<MappedRegion>(new CopyRegion(node_->data));
  }

 private:
  MemoryFileSystem* fs_;
  std::shared_ptr<MemoryFileSystem::Node> node_;
};

MemoryFileSystem::MemoryFileSystem() = default;
MemoryFileSystem::~MemoryFileSystem() = default;

// The count comes first, so refused calls are counted too. A crash outranks single faults: once
// crashed_ is set, operations of every kind fail. After crash_after(2), two mutations get past the
// countdown and the third sets crashed_.
std::optional<IoError> MemoryFileSystem::tick(FsOp op) {
  auto i = static_cast<size_t>(op);
  ++calls_[i];
  if (crashed_) return IoError::from_errno(EIO, "injected crash");
  if (crash_countdown_ &&
      (op == FsOp::kWrite || op == FsOp::kSync || op == FsOp::kTruncate || op == FsOp::kRename)) {
    if (*crash_countdown_ == 0) {
      crashed_ = true;
      return IoError::from_errno(EIO, "injected crash");
    }
    // The call still goes on to the fault check below, so a mutation that fails there has used up
    // one step of the countdown.
    --*crash_countdown_;
  }
  Fault& f = faults_[i];
  if (!f.armed) return std::nullopt;
  // With skip 1 and no sticky, the first call passes, the second fails and sets tripped, and the
  // third passes here.
  if (f.tripped) {
    if (f.sticky) return IoError::from_errno(EIO, "injected failure");
    return std::nullopt;
  }
  if (f.skip > 0) {
    --f.skip;
    return std::nullopt;
  }
  f.tripped = true;
  return IoError::from_errno(EIO, "injected failure");
}

Result<std::unique_ptr<File>, IoError> MemoryFileSystem::open(const std::string& path,
                                                              OpenMode mode) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto e = tick(FsOp::kOpen)) return unexpected(*e);
  auto it = files_.find(path);
  if (it == files_.end()) {
    if (mode == OpenMode::kExisting) return unexpected(IoError::from_errno(ENOENT));
    it = files_.emplace(path, std::make_shared<Node>()).first;
  } else if (mode == OpenMode::kCreateTruncate) {
    // Only the current bytes are cleared. Until the next sync, drop_unsynced() brings the old
    // content back.
    it->second->data.clear();
  }
  return std::unique_ptr<File>(new MemoryFile(this, it->second));
}

Result<void, IoError> MemoryFileSystem::rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto e = tick(FsOp::kRename)) return unexpected(*e);
  auto it = files_.find(from);
  if (it == files_.end()) return unexpected(IoError::from_errno(ENOENT));
  // Holds the node while its old entry is erased. Erasing before inserting also lets a file be
  // renamed to its own path; the other order would delete it. Handles open on a replaced target
  // keep the old node.
  auto node = it->second;
  files_.erase(it);
  files_[to] = std::move(node);
  return {};
}

Result<void, IoError> MemoryFileSystem::remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto e = tick(FsOp::kTruncate)) return unexpected(*e);
  // Removing an absent path succeeds. A removed node that is still open is out of reach of
  // drop_unsynced().
  files_.erase(path);
  return {};
}

Result<void, IoError> MemoryFileSystem::sync_directory(const std::string&) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto e = tick(FsOp::kSync)) return unexpected(*e);
  return {};
}

bool MemoryFileSystem::exists(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  return files_.count(path) != 0;
}

void MemoryFileSystem::fail_after(FsOp op, uint64_t skip, bool sticky) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces the whole plan for this operation, including tripped, so a used fault can be armed
  // again.
  faults_[static_cast<size_t>(op)] = Fault{true, skip, sticky, false};
}

void MemoryFileSystem::crash_after(uint64_t mutations) {
  std::lock_guard<std::mutex> lock(mu_);
  crash_countdown_ = mutations;
  crashed_ = false;
}

void MemoryFileSystem::clear_failures() {
  std::lock_guard<std::mutex> lock(mu_);
  // The call counts are left as they are.
  faults_ = {};
  crash_countdown_.reset();
  crashed_ = false;
}

uint64_t MemoryFileSystem::calls(FsOp op) const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_[static_cast<size_t>(op)];
}

void MemoryFileSystem::drop_unsynced() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [path, node] : files_) node->data = node->synced;
}

std::optional<std::vector<uint8_t>> MemoryFileSystem::contents(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second->data;
}

void MemoryFileSystem::set_contents(const std::string& path, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& node = files_[path];
  // An existing node is reused, so handles already open on the path see the new bytes.
  if (!node) node = std::make_shared<Node>();
  node->data = std::move(bytes);
  node->synced = node->data;
}

}  // namespace kovadb::kova
