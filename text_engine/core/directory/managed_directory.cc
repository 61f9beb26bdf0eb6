/*
 * Keeps a persistent list of the files an index creates, so that unused ones can be found and
 * deleted later, and wraps file contents in a footer. A write registers the path and saves the
 * list first, then opens the file in the wrapped directory behind a footer writer; a read takes
 * the footer off again. Copies share one Shared, where one lock guards the list and another the
 * keys of files whose bodies are known to match. A file must be listed before it exists and
 * unlisted after it is gone, or a crash in between could leave a file that garbage_collect cannot
 * find.
 */
#include "text_engine/core/directory/managed_directory.h"

#include <mutex>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/common/debug.h"
#include "text_engine/common/json_reader.h"
#include "text_engine/common/json_writer.h"
#include "text_engine/core/directory/footer.h"

namespace brennox::directory {

using error::BrennoxError;
using error::DataCorruption;

namespace {

// Appends U+FFFD (EF BF BD).
void append_replacement(std::string& out) { out.append("\xEF\xBF\xBD"); }

// The text with every maximal invalid UTF-8 subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const uint8_t b = static_cast<uint8_t>(in[i]);
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      // C0 and C1 are left out as lead bytes because they could only start overlong forms of ASCII
      // characters; they fall to the last branch.
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
      // encode a surrogate.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      // After F0 a second byte below 90 would be an overlong form, and after F4 one above 8F would
      // pass U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte or an impossible lead byte is replaced by itself, one U+FFFD per
      // byte.
      append_replacement(out);
      ++i;
      continue;
    }
    size_t j = i + 1;
    for (size_t k = 0; k < need; ++k, ++j) {
      if (j >= in.size()) break;
      const uint8_t c = static_cast<uint8_t>(in[j]);
      const uint8_t min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
      if (c < min || c > max) break;
    }
    if (j - i == need + 1) {
      out.append(in.substr(i, need + 1));
    } else {
      append_replacement(out);
    }
    // Scanning resumes at the byte that broke the sequence, since it may start a valid character.
    // For E2 82 41, j stops at 41, so E2 82 becomes one U+FFFD and the 'A' is kept. As j is at
    // least i + 1, the loop moves forward.
    i = j;
  }
  return out;
}

bool read_managed_paths(common::JsonReader& reader, MetaInformation& meta) {
  return reader.read_seq("a sequence", [&] {
    std::string path;
    if (!reader.read_string(path)) return false;
    Path p(std::move(path));
    // Two spellings with the same key collapse into one entry and the first one read stays. The
    // key is computed before the call, and std::move(p) is only a cast until the map builds the
    // entry, so using p twice here is sound.
    meta.managed_paths.try_emplace(path_key(p), std::move(p));
    return true;
  });
}

// Paths that could name a file outside the wrapped directory; a collection never deletes them.
bool escapes_directory(const Path& path) {
  if (path.is_absolute() || path.has_root_directory()) return true;
  for (const Path& component : path) {
    // Compares whole components without resolving them: "a/../../y" is refused, and so is "a/../b"
    // although it stays inside, while "a/..b" passes because its component is "..b".
    if (component == "..") return true;
  }
  return false;
}

}  // namespace

// The paths come out in the hash map's order, so the text for one and the same set may differ
// between runs.
std::string MetaInformation::debug_string() const {
  std::string set = "{";
  bool first = true;
  for (const auto& [key, path] : managed_paths) {
    if (!first) set += ", ";
    set += common::debug_path(path);
    first = false;
  }
  set += "}";
  return common::DebugStruct("MetaInformation").field("managed_paths", set).finish();
}

// Takes no lock itself; the callers in this class hold the write lock, because the loop walks the
// shared map. The text is complete before atomic_write is called, so one bad path leaves the
// previously saved list untouched.
IoResult<void> save_managed_paths(const Directory& directory,
                                  const MetaInformation& meta_information) {
  std::string buffer;
  buffer.reserve(128);
  buffer.push_back('[');
  bool first = true;
  for (const auto& [key, path] : meta_information.managed_paths) {
    if (!common::is_valid_utf8(path.native())) {
      return kovadb::unexpected(common::invalid_data("path contains invalid UTF-8 characters"));
    }
    if (!first) buffer.push_back(',');
    common::append_json_string(buffer, path.native());
    first = false;
  }
  buffer.append("]\n");
  return directory.atomic_write(MANAGED_FILEPATH, common::as_bytes(buffer));
}

error::Result<ManagedDirectory> ManagedDirectory::wrap(std::unique_ptr<Directory> directory) {
  auto shared = std::make_shared<Shared>();
  auto bytes = directory->atomic_read(MANAGED_FILEPATH);
  if (!bytes) {
    const OpenReadError& e = bytes.error();
    // No list yet means that nothing has been registered here, so the managed set starts empty.
    if (e.is<OpenReadError::FileDoesNotExist>()) {
      return ManagedDirectory(std::move(directory), std::move(shared));
    }
    if (const auto* incompatible = e.get_if<OpenReadError::IncompatibleIndex>()) {
      return kovadb::unexpected(BrennoxError::incompatible_index(incompatible->incompatibility));
    }
    return kovadb::unexpected(BrennoxError(e));
  }
  const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::string lossy;
  if (!common::is_valid_utf8(raw)) lossy = utf8_lossy(raw);
  // An empty `lossy` stands for "raw was valid": text that fails the check has at least one byte,
  // and its replacement is then not empty either. An empty file is valid UTF-8 and goes to the
  // parser as it is, which rejects it.
  auto meta = common::read_json<MetaInformation>(lossy.empty() ? raw : lossy, read_managed_paths);
  if (!meta) {
    return kovadb::unexpected(BrennoxError::data_corruption(DataCorruption::for_file(
        MANAGED_FILEPATH,
        fmt::format("Managed file cannot be deserialized: {}. ", meta.error().debug()))));
  }
  // No lock is taken, as no other object holds this Shared yet.
  shared->meta = std::move(*meta);
  return ManagedDirectory(std::move(directory), std::move(shared));
}

// The wrapped directory is cloned but the Shared pointer is copied, so a file registered or
// checked through one copy is known to the other. A moved-from object has no directory left and
// must not be copied.
ManagedDirectory::ManagedDirectory(const ManagedDirectory& other)
    : directory_(other.directory_->box_clone()), meta_informations_(other.meta_informations_) {}

std::unique_ptr<Directory> ManagedDirectory::box_clone() const {
  return std::make_unique<ManagedDirectory>(*this);
}

std::string ManagedDirectory::debug_string() const {
  std::string meta;
  {
    // The lock covers just the formatting of the set; the wrapped directory's own debug_string
    // runs after it is released.
    std::shared_lock read(meta_informations_->mutex);
    meta = meta_informations_->meta.debug_string();
  }
  return common::DebugStruct("ManagedDirectory")
      .field("directory", directory_->debug_string())
      .field("meta_informations", meta)
      .finish();
}

// Goes through open_read, so offsets in the handle count within the body and its length leaves out
// the footer.
Result<std::shared_ptr<const FileHandle>, OpenReadError> ManagedDirectory::get_file_handle(
    const Path& path) const {
  KOVA_ASSIGN_OR_RETURN(FileSlice body, open_read(path));
  return std::shared_ptr<const FileHandle>(std::make_shared<FileSlice>(std::move(body)));
}

namespace {

// The file's footer, checked and readable by this build, and its body.
Result<std::pair<Footer, FileSlice>, OpenReadError> open_footered(const Directory& directory,
                                                                  const Path& path) {
  KOVA_ASSIGN_OR_RETURN(FileSlice file, directory.open_read(path));
  auto footer = Footer::read_from_end(file);
  if (!footer) return kovadb::unexpected(OpenReadError::wrap_io_error(footer.error(), path));
  // The version is tested before the body is handed out, so a caller does not get to parse a
  // format this build cannot read.
  if (!footer->first.is_readable()) {
    return kovadb::unexpected(OpenReadError(OpenReadError::IncompatibleIndex{error::Incompatibility(
        error::Incompatibility::IndexFormatMismatch{VERSION, footer->first.version})}));
  }
  return std::move(*footer);
}

}  // namespace

Result<FileSlice, OpenReadError> ManagedDirectory::open_read(const Path& path) const {
  KOVA_ASSIGN_OR_RETURN(auto footer, open_footered(*directory_, path));
  return std::move(footer.second);
}

error::Result<FileSlice> ManagedDirectory::open_read_checked(const Path& path) const {
  KOVA_ASSIGN_OR_RETURN(auto footer, open_footered(*directory_, path));
  const std::string key = path_key(path);
  // A known file still has its footer read and its version tested above; what is saved is reading
  // the body for the CRC.
  if (meta_informations_->checked(key)) return std::move(footer.second);
  // There are three outcomes: an error when the body could not be read, a description when name or
  // CRC disagree, and an empty optional when the file matches.
  auto mismatch = footer.first.check_body(footer.second, key);
  if (!mismatch) return kovadb::unexpected(OpenReadError::wrap_io_error(mismatch.error(), path));
  if (*mismatch) {
    return kovadb::unexpected(
        BrennoxError::data_corruption(DataCorruption::for_file(path, std::move(**mismatch))));
  }
  // Recorded only after a match, so a damaged file is read and refused again on the next call. No
  // lock is held during the check, so two threads may both read the same body.
  meta_informations_->set_checked(key, true);
  return std::move(footer.second);
}

void ManagedDirectory::Shared::set_checked(const std::string& key, bool is_checked) {
  // This mutex is separate from the list's lock, which may be held through a save, so marking a
  // file does not wait for that write.
  std::lock_guard lock(checked_mutex);
  if (is_checked) {
    checked_keys.insert(key);
  } else {
    checked_keys.erase(key);
  }
}

bool ManagedDirectory::Shared::checked(const std::string& key) {
  std::lock_guard lock(checked_mutex);
  return checked_keys.contains(key);
}

Result<void, DeleteError> ManagedDirectory::delete_file(const Path& path) const {
  // The mark goes before the file does. Cleared afterwards, it could for a moment vouch for a new
  // file of the same name. If the deletion fails, the cost is one more check.
  meta_informations_->set_checked(path_key(path), false);
  return directory_->delete_file(path);
}

Result<bool, OpenReadError> ManagedDirectory::exists(const Path& path) const {
  return directory_->exists(path);
}

Result<std::unique_ptr<WriteHandle>, OpenWriteError> ManagedDirectory::open_write(
    const Path& path) const {
  // Listed before it is created: a crash after this step leaves at most a name without a file,
  // which garbage_collect drops as already gone.
  if (auto registered = register_file_as_managed(path); !registered) {
    return kovadb::unexpected(OpenWriteError::wrap_io_error(registered.error(), path));
  }
  std::string key = path_key(path);
  meta_informations_->set_checked(key, false);
  KOVA_ASSIGN_OR_RETURN(std::unique_ptr<WriteHandle> handle, directory_->open_write(path));
  // A fresh handle holds nothing, so emptying its buffer cannot fail.
  auto inner = handle->into_inner();
  KOVA_CHECK(inner.has_value(), "buffer should be empty");
  // The footer names the file (a name it can hold as JSON text), and the sealed file needs no
  // check by this set: its CRC was taken from the very bytes written.
  std::optional<std::string> name;
  // The copy has to be made before `key` is moved into the lambda below.
  if (common::is_valid_utf8(key)) name = key;
  // The lambda owns a reference to Shared, so the handle can be closed after this ManagedDirectory
  // is destroyed.
  auto sealed = [shared = meta_informations_, key = std::move(key)] {
    shared->set_checked(key, true);
  };
  return std::make_unique<WriteHandle>(
      std::make_unique<FooterProxy>(std::move(*inner), std::move(name), std::move(sealed)));
}

Result<std::vector<uint8_t>, OpenReadError> ManagedDirectory::atomic_read(const Path& path) const {
  return directory_->atomic_read(path);
}

IoResult<void> ManagedDirectory::atomic_write(const Path& path, Bytes bytes) const {
  // If registration fails, the file is not written.
  KOVA_TRY(register_file_as_managed(path));
  return directory_->atomic_write(path, bytes);
}

IoResult<void> ManagedDirectory::sync_directory() const { return directory_->sync_directory(); }

Result<HeldLock, LockError> ManagedDirectory::acquire_lock(const Lock& lock) const {
  return directory_->acquire_lock(lock);
}

error::Result<WatchSubscription> ManagedDirectory::watch(WatchCallback callback) const {
  return directory_->watch(std::move(callback));
}

IoResult<void> ManagedDirectory::register_file_as_managed(const Path& path) const {
  const std::string& text = path.native();
  // Looks at the first character of the whole path, not of the file name: ".hidden" is skipped,
  // but "sub/.hidden" is managed.
  if (!text.empty() && text[0] == '.' && common::is_valid_utf8(text)) return {};
  // Held through the save, so that lists reach the file in the order the set grew; otherwise a
  // slower thread could overwrite a newer list with an older one.
  std::unique_lock write(meta_informations_->mutex);
  MetaInformation& meta = meta_informations_->meta;
  if (!meta.managed_paths.try_emplace(path_key(path), path).second) return {};
  KOVA_TRY(save_managed_paths(*directory_, meta));
  if (meta.managed_paths.size() > 1) return {};
  // The first managed file just created ".managed.json".
  return directory_->sync_directory();
}

IoResult<void> ManagedDirectory::register_files_as_managed(const std::vector<Path>& paths) const {
  std::unique_lock write(meta_informations_->mutex);
  MetaInformation& meta = meta_informations_->meta;
  // Has to be read before the loop. Adding two files to an empty set gives size 2, so the size
  // test used for a single file would miss that the list was just created.
  const bool was_empty = meta.managed_paths.empty();
  bool added = false;
  for (const Path& path : paths) {
    const std::string& text = path.native();
    if (!text.empty() && text[0] == '.' && common::is_valid_utf8(text)) continue;
    // The |= does not short-circuit, so the remaining paths are still inserted after the first new
    // one.
    added |= meta.managed_paths.try_emplace(path_key(path), path).second;
  }
  if (!added) return {};
  KOVA_TRY(save_managed_paths(*directory_, meta));
  if (!was_empty) return {};
  // The first managed files just created ".managed.json".
  return directory_->sync_directory();
}

error::Result<GarbageCollectionResult> ManagedDirectory::garbage_collect(
    const std::function<std::vector<Path>()>& get_living_files) const {
  GarbageCollectionResult result;
  std::vector<Path> to_delete;
  {
    // Keeps registrations out from the callback to the end of the scan; a file registered in
    // between would be missing from `living` and look dead. The callback runs under this lock, so
    // it must not register files here or call managed_paths().
    std::shared_lock read(meta_informations_->mutex);
    auto meta_lock = directory_->acquire_lock(META_LOCK);
    if (!meta_lock) {
      return kovadb::unexpected(BrennoxError::lock_failure(meta_lock.error(), std::nullopt));
    }
    std::unordered_set<std::string> living;
    for (const Path& p : get_living_files()) living.insert(path_key(p));
    for (const auto& [key, path] : meta_informations_->meta.managed_paths) {
      // Keys are compared, not spellings, so a living file given as "live.idx/" protects
      // "live.idx".
      if (living.contains(key)) continue;
      if (escapes_directory(path)) {
        result.undeletable_paths.push_back(path);
      } else {
        to_delete.push_back(path);
      }
    }
    // The meta lock is released here, before the read lock.
  }
  // Deletion runs without the list's lock, so slow file operations do not hold up writers that
  // register new files.
  for (Path& path : to_delete) {
    auto deleted = delete_file(path);
    // A file that is already missing counts as deleted, which also clears names registered but
    // never written.
    if (deleted || deleted.error().is<DeleteError::FileDoesNotExist>()) {
      result.deleted_paths.push_back(std::move(path));
    } else {
      result.undeletable_paths.push_back(std::move(path));
    }
  }
  if (result.deleted_paths.empty()) return result;

  std::unique_lock write(meta_informations_->mutex);
  MetaInformation& meta = meta_informations_->meta;
  for (const Path& path : result.deleted_paths) meta.managed_paths.erase(path_key(path));
  // The deletions are made durable before the shorter list is saved. In the other order a crash
  // could bring back a file that the list no longer names. If this sync fails, the saved list
  // still holds the names.
  if (auto synced = directory_->sync_directory(); !synced) {
    return kovadb::unexpected(BrennoxError(synced.error()));
  }
  if (auto saved = save_managed_paths(*directory_, meta); !saved) {
    return kovadb::unexpected(BrennoxError(saved.error()));
  }
  return result;
}

// The copy is taken under the lock and comes in no particular order.
std::vector<Path> ManagedDirectory::managed_paths() const {
  std::shared_lock read(meta_informations_->mutex);
  std::vector<Path> out;
  out.reserve(meta_informations_->meta.managed_paths.size());
  for (const auto& [key, path] : meta_informations_->meta.managed_paths) out.push_back(path);
  return out;
}

}  // namespace brennox::directory
