// Where a persistent store keeps its text index, whichever spelling of its path opens it, and
// a new store at a path whose text-index directory an earlier database left behind.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/testing/temp_dir.h"
#include "src/text/text_index.h"
#include "src/vector/store/store_test_util.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

namespace fs = std::filesystem;
using testutil::ok;

std::vector<std::string> text_ids(const VectorStore& store, const std::string& query) {
  auto hits = store.text_index()->search(query, 10);
  EXPECT_TRUE(hits.has_value()) << hits.error().message();
  std::vector<std::string> out;
  if (hits.has_value()) {
    for (const auto& [id, score] : *hits) out.push_back(id);
  }
  return out;
}

void must(Result<void, CoreError> r) { ASSERT_TRUE(r.has_value()) << r.error().message(); }

void set_text(VectorStore& store, const std::string& id, const std::string& text) {
  auto r = store.set_with_text(id, {1, 0, 0}, text, nlohmann::json::object());
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

TEST(TextPathsTest, EverySpellingOfAPathReachesOneTextIndex) {
  // Made under the first spelling, changed under the second, read under the first again.
  const std::vector<std::pair<std::string, std::string>> spellings = {
      {"x", "x.kova"}, {"x.kova", "x"}, {"dir/x.kova", "dir/x"}, {"d1/.kova", "d1/"}};
  for (const auto& [made, reopened] : spellings) {
    SCOPED_TRACE(made + " / " + reopened);
    testing::TempDir tmp;
    const std::string a = (tmp.path() / made).string();
    const std::string b = (tmp.path() / reopened).string();
    fs::create_directories(fs::path(a).parent_path());
    {
      VectorStore s = ok(VectorStore::open_with_dimensions(a, 3));
      must(s.enable_text_search_with_config(std::nullopt));
      set_text(s, "kept", "common kept");
      set_text(s, "gone", "common gone");
      must(s.flush());
    }
    {
      VectorStore s = ok(VectorStore::open(b));
      ASSERT_TRUE(s.has_text_index());
      EXPECT_EQ(text_ids(s, "gone"), std::vector<std::string>{"gone"});
      const std::vector<std::string> ids = {"gone"};
      ASSERT_TRUE(s.delete_batch(ids).has_value());
      must(s.flush());
    }
    VectorStore s = ok(VectorStore::open(a));
    ASSERT_TRUE(s.has_text_index());
    EXPECT_EQ(text_ids(s, "common"), std::vector<std::string>{"kept"});
  }
}

TEST(TextPathsTest, ANewStoreRefusesATextIndexLeftByAnEarlierDatabase) {
  testing::TempDir tmp;
  const std::string path = (tmp.path() / "x").string();
  {
    VectorStore s = ok(VectorStore::open_with_dimensions(path, 3));
    must(s.enable_text_search_with_config(std::nullopt));
    set_text(s, "old", "long deleted words");
    must(s.flush());
  }
  fs::remove(path + ".kova");
  fs::remove(path + ".wal");
  const std::string directory = path + "/text_index";
  for (const std::string& spelling : {path, path + ".kova"}) {
    SCOPED_TRACE(spelling);
    const auto expect_refused = [&](const Result<VectorStore, CoreError>& r) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message().find("'" + directory + "'"), std::string::npos)
          << r.error().message();
    };
    expect_refused(VectorStore::open(spelling));
    expect_refused(VectorStore::open_with_options(spelling, testutil::dims_options(3)));
    EXPECT_FALSE(fs::exists(path + ".kova"));  // refused before anything is written
  }

  // Once the user removes it (an empty directory is no index), the path makes a new store.
  fs::remove_all(directory);
  fs::create_directory(directory);
  VectorStore s = ok(VectorStore::open_with_dimensions(path, 3));
  ASSERT_TRUE(s.has_text_index());
  EXPECT_TRUE(text_ids(s, "deleted").empty());
}

}  // namespace
}  // namespace kovadb::store
