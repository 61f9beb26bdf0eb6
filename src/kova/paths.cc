#include "src/kova/paths.h"

namespace kovadb::kova {
namespace {

constexpr char kDataExtension[] = ".kova";
constexpr size_t kDataExtensionBytes = sizeof(kDataExtension) - 1;

// True when the last component's extension (what follows its last dot) is exactly "kova".
bool names_data_file(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  return dot != std::string::npos && dot >= name_at &&
         path.compare(dot, std::string::npos, kDataExtension) == 0;
}

// `name` inside the directory `base` ("" is the working directory).
std::string inside(const std::string& base, const char* name) {
  if (base.empty() || base.back() == '/') return base + name;
  return base + "/" + name;
}

}  // namespace

DatabasePaths database_paths(const std::string& path) {
  // The stem: the path without a final ".kova", so that both spellings name one database.
  const bool is_data_file = names_data_file(path);
  const std::string stem = is_data_file ? path.substr(0, path.size() - kDataExtensionBytes) : path;
  DatabasePaths paths;
  paths.data_file = is_data_file ? path : path + kDataExtension;
  paths.log = stem + ".wal";
  paths.text_index = inside(stem, "text_index");
  paths.collections = inside(stem, "collections");
  return paths;
}

}  // namespace kovadb::kova
