// Named collections of a persistent database: collection, collections, delete_collection.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "python/src/database_methods.h"
#include "src/kova/paths.h"

namespace kovadb::py {
namespace {

constexpr uint64_t kDefaultDimensions = 128;

const char kNotPersistent[] = "Collections require persistent storage";

std::string collections_dir(const DatabaseState& st) {
  return kova::database_paths(st.path).collections;
}

// True when every code point is "_", has the Alphabetic property, or is a number (Nd, Nl, No).
bool valid_name_chars(PyObject* name) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
  const int kind = PyUnicode_KIND(name);
  const void* data = PyUnicode_DATA(name);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c == '_') continue;
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) continue;
    const int8_t type = u_charType(static_cast<UChar32>(c));
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) {
      continue;
    }
    return false;
  }
  return true;
}

// mkdir -p with mode 0777 (reduced by the umask); errno-based message on failure.
bool make_dirs(const std::string& path, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    *error = ec.message();
    return false;
  }
  return true;
}

}  // namespace

CallResult m_collection(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static const Signature sig{"collection", {"name"}, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return CallResult::pending();
  auto name_view = str_argument(a[0], "name");
  if (!name_view) return CallResult::pending();
  const std::string name(*name_view);
  if (name.empty()) return PyError{PyExc_ValueError, "Collection name cannot be empty"};
  if (!valid_name_chars(a[0])) {
    return PyError{PyExc_ValueError,
                   "Collection name must contain only alphanumeric characters and underscores"};
  }
  DatabaseState& st = *self->state;
  if (!st.persistent) return PyError{PyExc_ValueError, kNotPersistent};

  {
    std::shared_lock lock(st.collections.mutex);
    auto it = st.collections.handles.find(name);
    if (it != st.collections.handles.end()) return it->second;
  }
  // Python objects are made before the cache lock is taken exclusively: an allocation may run
  // the garbage collector, which must never find this lock held.
  PyRef handle = allocate_database();
  if (!handle) return CallResult::pending();
  std::unique_lock lock(st.collections.mutex);
  auto it = st.collections.handles.find(name);
  if (it != st.collections.handles.end()) return it->second;

  std::string error;
  const std::string dir = collections_dir(st);
  if (!make_dirs(dir, &error)) {
    return PyError{PyExc_RuntimeError, "Failed to create collections directory: " + error};
  }
  const std::string path = dir + "/" + name;
  auto opened = (st.dimensions == 0 || st.dimensions == kDefaultDimensions)
                    ? store::VectorStore::open(path)
                    : store::VectorStore::open_with_dimensions(path, st.dimensions);
  if (!opened) return convert_error(opened.error());
  if (!init_database(handle.get(), path, std::move(opened).value(), st.dimensions, true)) {
    return CallResult::pending();
  }
  st.collections.handles.emplace(name, handle);
  return handle;
}

CallResult m_collections(DatabaseObject* self, PyObject* const*, Py_ssize_t, PyObject*) {
  DatabaseState& st = *self->state;
  if (!st.persistent) return PyError{PyExc_ValueError, kNotPersistent};
  const std::string dir = collections_dir(st);
  struct stat info{};
  if (::stat(dir.c_str(), &info) != 0) return PyRef::steal(PyList_New(0));
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return PyError{PyExc_RuntimeError,
                   std::string("Failed to read collections: ") + std::strerror(errno)};
  }
  std::vector<std::string> names;
  int read_errno = 0;
  for (;;) {
    // Set before every read: the checks below may leave errno set (an entry that vanished
    // since it was listed fails its lstat), and only readdir's own failure counts.
    errno = 0;
    dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      read_errno = errno;
      break;
    }
    std::string file = entry->d_name;
    if (file == "." || file == "..") continue;
    struct stat es{};
    if (::lstat((dir + "/" + file).c_str(), &es) != 0) continue;  // vanished or unknown: skipped
    if (!S_ISREG(es.st_mode)) continue;
    if (file.size() < 5 || file.compare(file.size() - 5, 5, ".kova") != 0) continue;
    PyRef check = PyRef::steal(
        PyUnicode_DecodeUTF8(file.data(), static_cast<Py_ssize_t>(file.size()), "strict"));
    if (!check) {
      PyErr_Clear();
      continue;
    }
    names.push_back(file.substr(0, file.size() - 5));
  }
  ::closedir(d);
  if (read_errno != 0) {
    return PyError{PyExc_RuntimeError,
                   std::string("Failed to read entry: ") + std::strerror(read_errno)};
  }
  std::sort(names.begin(), names.end());
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) return CallResult::pending();
  for (size_t i = 0; i < names.size(); ++i) {
    PyObject* s =
        PyUnicode_DecodeUTF8(names[i].data(), static_cast<Py_ssize_t>(names[i].size()), "strict");
    if (s == nullptr) return CallResult::pending();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

CallResult m_delete_collection(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  static const Signature sig{"delete_collection", {"name"}, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return CallResult::pending();
  auto name_view = str_argument(a[0], "name");
  if (!name_view) return CallResult::pending();
  const std::string name(*name_view);
  DatabaseState& st = *self->state;
  if (!st.persistent) return PyError{PyExc_ValueError, kNotPersistent};
  const PyError not_found{PyExc_ValueError, fmt::format("Collection '{}' not found", name)};
  // Only a single plain path component names a collection.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return not_found;
  }
  const std::string base = collections_dir(st) + "/" + name;
  const kova::DatabasePaths files = kova::database_paths(base + ".kova");
  const std::string& data_file = files.data_file;
  struct stat info{};
  if (::stat(data_file.c_str(), &info) != 0) return not_found;
  PyRef dropped;
  {
    std::unique_lock lock(st.collections.mutex);
    auto it = st.collections.handles.find(name);
    if (it != st.collections.handles.end()) {
      dropped = std::move(it->second);
      st.collections.handles.erase(it);
    }
  }
  dropped = PyRef();  // released outside the cache lock
  if (::unlink(data_file.c_str()) != 0) {
    return PyError{PyExc_RuntimeError,
                   std::string("Failed to delete collection: ") + std::strerror(errno)};
  }
  (void)::unlink(files.log.c_str());
  // The text index goes too, or a collection made again under this name would find it. The
  // collection's own directory is entered only when it is a real directory (never through a
  // link out of the collections directory); it is removed when nothing else is left in it.
  struct stat own{};
  if (::lstat(base.c_str(), &own) == 0 && S_ISDIR(own.st_mode)) {
    std::error_code ec;
    std::filesystem::remove_all(files.text_index, ec);
    if (ec) return PyError{PyExc_RuntimeError, "Failed to delete collection: " + ec.message()};
    (void)::rmdir(base.c_str());
  }
  return PyRef::borrow(Py_None);
}

}  // namespace kovadb::py
