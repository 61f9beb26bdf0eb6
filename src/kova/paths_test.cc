/*
 * Runs a table of path spellings through database_paths and compares all four derived names with
 * literal strings. The data file and log names from KovaFile are held to the same strings, so the
 * two sources cannot drift apart unnoticed on these inputs.
 */
#include "src/kova/paths.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/kova/file.h"

namespace kovadb::kova {
namespace {

TEST(DatabasePathsTest, BothSpellingsOfADatabaseNameTheSameFiles) {
  struct Case {
    // Rows fill these by position and all are strings, so a swapped order would still compile.
    std::string path, data_file, log, text_index, collections;
  };
  // In "dir.kova/x" the last dot (index 3) lies before the name (index 9), so ".kova" is still
  // appended. "x.kova.kova" loses one suffix only, leaving the stem "x.kova".
  const std::vector<Case> cases = {
      {"x", "x.kova", "x.wal", "x/text_index", "x/collections"},
      {"x.kova", "x.kova", "x.wal", "x/text_index", "x/collections"},
      {"dir/x.kova", "dir/x.kova", "dir/x.wal", "dir/x/text_index", "dir/x/collections"},
      {"/a/b/x", "/a/b/x.kova", "/a/b/x.wal", "/a/b/x/text_index", "/a/b/x/collections"},
      {"/a/b/x.kova", "/a/b/x.kova", "/a/b/x.wal", "/a/b/x/text_index", "/a/b/x/collections"},
      {"d1/.kova", "d1/.kova", "d1/.wal", "d1/text_index", "d1/collections"},
      {"d1/", "d1/.kova", "d1/.wal", "d1/text_index", "d1/collections"},
      {".kova", ".kova", ".wal", "text_index", "collections"},
      {"x.txt", "x.txt.kova", "x.txt.wal", "x.txt/text_index", "x.txt/collections"},
      {"x.KOVA", "x.KOVA.kova", "x.KOVA.wal", "x.KOVA/text_index", "x.KOVA/collections"},
      {"x.kovax", "x.kovax.kova", "x.kovax.wal", "x.kovax/text_index", "x.kovax/collections"},
      {"dir.kova/x", "dir.kova/x.kova", "dir.kova/x.wal", "dir.kova/x/text_index",
       "dir.kova/x/collections"},
      {"x.kova.kova", "x.kova.kova", "x.kova.wal", "x.kova/text_index", "x.kova/collections"},
  };
  for (const Case& c : cases) {
    const DatabasePaths p = database_paths(c.path);
    // EXPECT_EQ carries on after a mismatch, so the streamed path identifies the failing row.
    EXPECT_EQ(p.data_file, c.data_file) << c.path;
    EXPECT_EQ(p.log, c.log) << c.path;
    EXPECT_EQ(p.text_index, c.text_index) << c.path;
    EXPECT_EQ(p.collections, c.collections) << c.path;
    EXPECT_EQ(KovaFile::compute_kova_path(c.path), c.data_file) << c.path;
    EXPECT_EQ(KovaFile::compute_wal_path(c.path), c.log) << c.path;
  }
}

}  // namespace
}  // namespace kovadb::kova
