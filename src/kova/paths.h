// The names of a database's files and directories, derived from the path a caller opens it with.
#pragma once

#include <string>

namespace kovadb::kova {

// Every file and directory of one database. "db" and "db.kova" name the same database: both
// give the data file "db.kova", the log "db.wal", the text index "db/text_index" and the
// collections directory "db/collections". A path whose extension is not exactly "kova" keeps
// it ("db.txt" -> "db.txt.kova", "db.txt.wal", "db.txt/text_index"). A data-file name without
// a stem ("dir/.kova") gives "dir/.wal", "dir/text_index" and "dir/collections".
struct DatabasePaths {
  std::string data_file;
  std::string log;
  std::string text_index;
  std::string collections;
};

DatabasePaths database_paths(const std::string& path);

}  // namespace kovadb::kova
