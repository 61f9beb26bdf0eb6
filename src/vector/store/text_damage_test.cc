// TextIndex over damaged index files: flipped bits, cut tails, files swapped between segments,
// and meta.json with a segment dropped, listed twice or missing. Nothing may crash, and every
// damaged index either fails to open or search with an error, or returns what the undamaged
// files return (with a segment dropped from a meta.json without checksum: the files without
// it). Each file is checked against its footer (CRC and name) when the index opens it, and
// meta.json against its checksum, so damage does not change results silently. Whatever the
// damage, a store with that text index opens and reads its records.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/kova/paths.h"
#include "src/testing/temp_dir.h"
#include "src/text/text_index.h"
#include "src/vector/store/options.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::text {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The queries run over every damaged index: single terms (block-max pruning of one term),
// unions of two terms (sparse and dense), of three to eight and of more than eight terms (the
// windowed unions' buffers), intersections, exclusions, a phrase and an id look-up; each with a
// small k (pruned) and a large one.
const std::vector<std::string>& queries() {
  static const std::vector<std::string> q = {
      "a",     "h",        "a b",  "g h",         "a b c", "a b c d e f", "a b c d e f g h i j",
      "+a +b", "+c +d +e", "a -b", "a AND NOT c", "'a b'", "id:r17 c",    "b^2 c"};
  return q;
}
constexpr uint64_t kSmallK = 10;
constexpr uint64_t kLargeK = 2000;

// The open's error, or the hits or error of every query.
struct Answers {
  std::optional<std::string> error;  // of the open, or the first of a query
  // Per query, small k then large k; an empty optional where the query failed.
  std::vector<std::optional<TextHits>> hits;
};

// Opens the index at `path` and runs every query: one that fails does not stop the others,
// which may take other paths over the same damage.
Answers answer(const fs::path& path) {
  Answers out;
  auto index = TextIndex::open_with_config(path, 15);
  if (!index.has_value()) {
    out.error = index.error().message();
    return out;
  }
  for (const std::string& q : queries()) {
    for (uint64_t k : {kSmallK, kLargeK}) {
      auto hits = index.value().search(q, k);
      if (hits.has_value()) {
        out.hits.emplace_back(std::move(hits).value());
        continue;
      }
      if (!out.error) out.error = hits.error().message();
      out.hits.emplace_back();
    }
  }
  return out;
}

// The built index: three segments of distinct sizes (one writer thread, one commit each) with
// deletions in the first, in a directory that every case copies.
class BuiltIndex {
 public:
  static const BuiltIndex& get() {
    static const BuiltIndex* built = new BuiltIndex();
    return *built;
  }

  const fs::path& base() const { return base_; }
  // The segments' 32-digit ids in meta.json order.
  const std::vector<std::string>& segments() const { return segments_; }
  // Each segment's files, by extension (".idx", ".fieldnorm", ".7.del", ...).
  const std::vector<std::map<std::string, std::string>>& files() const { return files_; }
  // Every file of the directory, by name, in name order, without lock files.
  const std::vector<std::string>& all_files() const { return all_files_; }
  const Answers& reference() const { return reference_; }
  // The answers over the undamaged files with segment `i` dropped from meta.json.
  const Answers& reference_without(size_t i) const {
    auto it = without_.find(i);
    if (it != without_.end()) return it->second;
    testing::TempDir dir;
    const fs::path path = dir.path() / "idx";
    copy_to(path);
    nlohmann::json meta = nlohmann::json::parse(read_file(path / "meta.json"));
    meta["segments"].erase(meta["segments"].begin() + static_cast<std::ptrdiff_t>(i));
    meta.erase("checksum");
    write_file(path / "meta.json", meta.dump(2));
    return without_.emplace(i, answer(path)).first->second;
  }
  // A file's name as the same in every build: "segment 1 .idx", or the name of a file of no
  // segment.
  std::string label_of(const std::string& name) const {
    for (size_t i = 0; i < segments_.size(); ++i) {
      if (name.starts_with(segments_[i])) return fmt::format("segment {} {}", i, name.substr(32));
    }
    return name;
  }

  void copy_to(const fs::path& path) const {
    fs::create_directories(path);
    for (const std::string& name : all_files_) fs::copy_file(base_ / name, path / name);
  }

 private:
  BuiltIndex() {
    base_ = dir_.path() / "base";
    const std::vector<std::string> vocabulary = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
    const std::vector<double> weights = {20, 14, 9, 7, 5, 4, 3, 1, 1, 0.5};
    std::mt19937_64 rng(7);
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    std::uniform_int_distribution<int> length(1, 40);
    {
      // 15 MB gives the writer a single thread, so each commit makes one segment.
      auto opened = TextIndex::open_with_config(base_, 15);
      if (!opened.has_value()) {
        ADD_FAILURE() << opened.error().message();
        return;
      }
      TextIndex index = std::move(opened).value();
      int next = 0;
      for (int batch_size : {2900, 1500, 2200}) {
        for (int i = 0; i < batch_size; ++i, ++next) {
          std::string text;
          const int n = length(rng);
          for (int t = 0; t < n; ++t) text += (t ? " " : "") + vocabulary[pick(rng)];
          const std::string id = "r" + std::to_string(next);
          EXPECT_TRUE(index.add_document(id, text).has_value());
        }
        if (next > 2900) {
          for (int d = 0; d < 40; ++d) {
            const std::string id = "r" + std::to_string(d * 37);
            index.delete_document(id);
          }
        }
        EXPECT_TRUE(index.commit().has_value());
      }
    }
    const nlohmann::json meta = nlohmann::json::parse(read_file(base_ / "meta.json"));
    for (const auto& s : meta["segments"]) {
      std::string id = s["segment_id"].get<std::string>();
      std::erase(id, '-');
      segments_.push_back(id);
    }
    files_.resize(segments_.size());
    for (const auto& e : fs::directory_iterator(base_)) {
      const std::string name = e.path().filename().string();
      if (name.find("lock") != std::string::npos) continue;
      all_files_.push_back(name);
      for (size_t i = 0; i < segments_.size(); ++i) {
        if (name.starts_with(segments_[i])) files_[i][name.substr(32)] = name;
      }
    }
    // In label order, which is the same in every build (segment ids are random).
    std::sort(
        all_files_.begin(), all_files_.end(),
        [this](const std::string& a, const std::string& b) { return label_of(a) < label_of(b); });
    reference_ = answer(base_);
    EXPECT_FALSE(reference_.error.has_value()) << *reference_.error;
  }

  testing::TempDir dir_;
  fs::path base_;
  std::vector<std::string> segments_;
  std::vector<std::map<std::string, std::string>> files_;
  std::vector<std::string> all_files_;
  Answers reference_;
  mutable std::map<size_t, Answers> without_;
};

// One damaged index: what was done to the files.
struct Damage {
  enum class Meta { kKept, kDropped, kDuplicated, kMissing };
  Meta meta = Meta::kKept;
  size_t meta_segment = 0;  // the segment dropped or listed twice
  // Whether an edited meta.json keeps its checksum member (the edit is then refused) or loses
  // it (a file as written before the checksum, read as it stands).
  bool meta_keeps_checksum = false;
  std::vector<std::string> steps;
};

// Flips bit `bit` of byte `offset` of file `name` in `path`.
std::string flip(const fs::path& path, const BuiltIndex& built, const std::string& name,
                 size_t offset, int bit) {
  std::string bytes = read_file(path / name);
  offset %= bytes.size();
  bytes[offset] = static_cast<char>(bytes[offset] ^ (1 << bit));
  write_file(path / name, bytes);
  return fmt::format("flip bit {} of byte {} of {}", bit, offset, built.label_of(name));
}

// Swaps the files of extension `ext` of segments i and j.
std::string swap_files(const fs::path& path, const BuiltIndex& built, const std::string& ext,
                       size_t i, size_t j) {
  const std::string a = built.files()[i].at(ext);
  const std::string b = built.files()[j].at(ext);
  const std::string bytes_a = read_file(path / a);
  write_file(path / a, read_file(path / b));
  write_file(path / b, bytes_a);
  return fmt::format("swap the {} files of segments {} and {}", ext, i, j);
}

// Applies d.meta to meta.json (a meta.json damaged before is left as it is).
void edit_meta(const fs::path& path, size_t segments, Damage& d) {
  if (d.meta == Damage::Meta::kMissing) {
    fs::remove(path / "meta.json");
    d.steps.push_back("remove meta.json");
    return;
  }
  if (d.meta == Damage::Meta::kKept) return;
  auto meta = nlohmann::json::parse(read_file(path / "meta.json"), nullptr, false);
  if (meta.is_discarded() || !meta.contains("segments") || !meta["segments"].is_array() ||
      meta["segments"].size() != segments) {
    d.meta = Damage::Meta::kKept;
    return;
  }
  auto& list = meta["segments"];
  const auto at = list.begin() + static_cast<std::ptrdiff_t>(d.meta_segment);
  if (d.meta == Damage::Meta::kDropped) {
    list.erase(at);
    d.steps.push_back(fmt::format("drop segment {} from meta.json", d.meta_segment));
  } else {
    list.push_back(*at);
    d.steps.push_back(fmt::format("list segment {} twice in meta.json", d.meta_segment));
  }
  if (!d.meta_keeps_checksum) {
    meta.erase("checksum");
    d.steps.back() += " without its checksum";
  }
  write_file(path / "meta.json", meta.dump(2));
}

// A random damage of the copy at `path`, from `seed`.
Damage damage(const fs::path& path, const BuiltIndex& built, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Damage d;
  const size_t segments = built.segments().size();
  // Half of the cases change meta.json, with no, one or two file damages besides; the others
  // have one or two file damages.
  const uint64_t meta_kind = rng() % 6;
  const int file_steps = static_cast<int>(rng() % 3) + (meta_kind >= 3 ? 1 : 0);
  for (int s = 0; s < std::min(file_steps, 2); ++s) {
    const uint64_t kind = rng() % 3;
    if (kind == 0) {
      // Mostly the segment files; now and then meta.json or .managed.json.
      const std::string& name = built.all_files()[rng() % built.all_files().size()];
      const size_t size = fs::file_size(path / name);
      // Half of the flips land in a file's last 200 bytes, where the footer and tables are.
      const size_t offset =
          rng() % 2 ? rng() % size : size - 1 - rng() % std::min<size_t>(size, 200);
      d.steps.push_back(flip(path, built, name, offset, static_cast<int>(rng() % 8)));
    } else if (kind == 1) {
      const std::string& name = built.all_files()[rng() % built.all_files().size()];
      const std::string bytes = read_file(path / name);
      if (bytes.empty()) continue;
      const size_t keep = rng() % 2 ? rng() % bytes.size()
                                    : bytes.size() - 1 - rng() % std::min<size_t>(bytes.size(), 16);
      write_file(path / name, bytes.substr(0, keep));
      d.steps.push_back(
          fmt::format("cut {} to {} of {} bytes", built.label_of(name), keep, bytes.size()));
    } else {
      static const std::vector<std::string> kExtensions = {".idx",       ".term",  ".pos",
                                                           ".fieldnorm", ".store", ".fast"};
      const std::string& ext = kExtensions[rng() % kExtensions.size()];
      const size_t i = rng() % segments;
      const size_t j = (i + 1 + rng() % (segments - 1)) % segments;
      d.steps.push_back(swap_files(path, built, ext, i, j));
    }
  }
  switch (meta_kind) {
    case 0:
      d.meta = Damage::Meta::kDropped;
      break;
    case 1:
      d.meta = Damage::Meta::kDuplicated;
      break;
    case 2:
      d.meta = Damage::Meta::kMissing;
      break;
    default:
      break;
  }
  d.meta_segment = rng() % segments;
  d.meta_keeps_checksum = rng() % 2 == 0;
  edit_meta(path, segments, d);
  return d;
}

std::string describe(const Damage& d) {
  std::string out;
  for (const std::string& s : d.steps) out += (out.empty() ? "" : "; ") + s;
  return out.empty() ? "nothing" : out;
}

// A store's data file and log, without text index, holding two records; every case copies
// them beside its damaged index.
class BuiltStore {
 public:
  static const BuiltStore& get() {
    static const BuiltStore* built = new BuiltStore();
    return *built;
  }
  static const std::vector<float>& vector() {
    static const std::vector<float> v = {0.5f, -1.0f};
    return v;
  }

  // Copies the store to the database path `path`, whose text-index directory is a copy of
  // `text_index`.
  void copy_to(const std::string& path, const fs::path& text_index) const {
    const kova::DatabasePaths to = kova::database_paths(path);
    fs::copy_file(from_.data_file, to.data_file);
    if (fs::exists(from_.log)) fs::copy_file(from_.log, to.log);
    fs::create_directories(fs::path(to.text_index).parent_path());
    fs::copy(text_index, to.text_index, fs::copy_options::recursive);
  }

 private:
  BuiltStore() : from_(kova::database_paths((dir_.path() / "db").string())) {
    store::VectorStoreOptions options;
    options.dimensions = 2;
    auto made = store::VectorStore::open_with_options((dir_.path() / "db").string(), options);
    if (!made.has_value()) {
      ADD_FAILURE() << made.error().message();
      return;
    }
    EXPECT_TRUE(made->set("v0", {1.0f, 1.0f}, nlohmann::json{{"n", 0}}).has_value());
    EXPECT_TRUE(made->flush().has_value());
    // The second record is in the log only.
    EXPECT_TRUE(made->set("v1", vector(), nlohmann::json{{"n", 1}}).has_value());
  }

  testing::TempDir dir_;
  kova::DatabasePaths from_;
};

// The store over the damaged index at `damaged` opens and reads both records.
void check_store_opens(const fs::path& damaged) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "db").string();
  BuiltStore::get().copy_to(path, damaged);
  auto opened = store::VectorStore::open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->len(), 2u);
  const std::optional<store::Record> v1 = opened->get("v1");
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(v1->vector, BuiltStore::vector());
  EXPECT_TRUE(opened->contains("v0"));
}

// Damages a copy of the built index with `make` and checks the outcome; the error it raised,
// if any.
template <typename Make>
std::optional<std::string> check_damaged(const BuiltIndex& built, const std::string& name,
                                         Make make) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "idx";
  built.copy_to(path);
  const Damage d = make(path);
  SCOPED_TRACE(fmt::format("{}: {}", name, describe(d)));
  // A crash leaves no trace: KOVA_DAMAGE_TRACE names each case before it runs.
  if (std::getenv("KOVA_DAMAGE_TRACE") != nullptr) {
    std::cerr << name << ": " << describe(d) << std::endl;
  }
  Answers got;
  try {
    check_store_opens(path);
    got = answer(path);
  } catch (const std::exception& e) {
    // An assertion of the engine reached from stored bytes.
    ADD_FAILURE() << "exception: " << e.what();
    return std::nullopt;
  }
  if (d.meta == Damage::Meta::kDuplicated || d.meta == Damage::Meta::kMissing ||
      (d.meta == Damage::Meta::kDropped && d.meta_keeps_checksum)) {
    EXPECT_TRUE(got.error.has_value());
  }
  if (got.hits.empty()) return got.error;
  const Answers& expected = d.meta == Damage::Meta::kDropped
                                ? built.reference_without(d.meta_segment)
                                : built.reference();
  EXPECT_FALSE(expected.error.has_value());
  EXPECT_EQ(got.hits.size(), expected.hits.size());
  for (size_t i = 0; i < got.hits.size() && i < expected.hits.size(); ++i) {
    // A query may fail with an error; one that answers answers as over the sound files.
    if (!got.hits[i]) continue;
    SCOPED_TRACE(fmt::format("query «{}», k {}", queries()[i / 2], i % 2 ? kLargeK : kSmallK));
    EXPECT_EQ(*got.hits[i], expected.hits[i]);
  }
  return got.error;
}

std::optional<std::string> check_case(const BuiltIndex& built, uint64_t seed) {
  return check_damaged(built, fmt::format("seed {}", seed),
                       [&](const fs::path& path) { return damage(path, built, seed); });
}

// Damage that once crashed a search, stopped it with an assertion or changed its results
// silently: each is now refused. Then a few random cases.
TEST(TextDamageTest, KnownAndRandomDamageRaisesOrLeavesResults) {
  const BuiltIndex& built = BuiltIndex::get();
  ASSERT_EQ(built.segments().size(), 3u);
  ASSERT_FALSE(built.reference().error.has_value());
  const auto refused = [&built](const std::string& name, auto make) {
    const std::optional<std::string> error = check_damaged(built, name, make);
    ASSERT_TRUE(error.has_value()) << name;
    EXPECT_NE(error->find("Data corrupted"), std::string::npos) << name << ": " << *error;
  };
  const auto flip_in = [&](size_t segment, const char* ext, size_t offset, int bit) {
    return [&built, segment, ext, offset, bit](const fs::path& path) {
      Damage d;
      d.steps.push_back(flip(path, built, built.files()[segment].at(ext), offset, bit));
      return d;
    };
  };
  // A postings block whose bound met damage while a two-term union stood on it.
  refused("postings", flip_in(1, ".idx", 7722, 4));
  // A stored document and a norm: bytes no count check can tell from sound ones.
  refused("stored document", flip_in(0, ".store", 100, 2));
  refused("norm", flip_in(2, ".fieldnorm", 10, 0));
  for (size_t i = 0; i < 3; ++i) {
    refused("norms", [&built, i](const fs::path& path) {
      Damage d;
      d.steps.push_back(swap_files(path, built, ".fieldnorm", i, (i + 1) % 3));
      return d;
    });
  }
  // Postings and terms of a larger segment under the document count of a smaller one.
  refused("statistics", [&built](const fs::path& path) {
    Damage d;
    d.steps.push_back(swap_files(path, built, ".term", 0, 1));
    d.steps.push_back(swap_files(path, built, ".idx", 0, 1));
    d.meta = Damage::Meta::kDropped;
    d.meta_segment = 0;
    edit_meta(path, built.segments().size(), d);
    return d;
  });
  // meta.json edited in place, its checksum kept: a deletes count lowered, or the deletes
  // record renamed away (deleted records would come back).
  const std::pair<const char*, const char*> meta_edits[] = {
      {"\"num_deleted_docs\": 40", "\"num_deleted_docs\": 39"},
      {"\"deletes\": {", "\"deletez\": {"}};
  for (const auto& [from, to] : meta_edits) {
    refused(std::string("meta.json: ") + to, [from, to](const fs::path& path) {
      Damage d;
      std::string text = read_file(path / "meta.json");
      const size_t at = text.find(from);
      EXPECT_NE(at, std::string::npos) << text;
      if (at != std::string::npos) text.replace(at, std::string_view(from).size(), to);
      write_file(path / "meta.json", text);
      d.steps.push_back(fmt::format("replace {} by {} in meta.json", from, to));
      return d;
    });
  }
  for (uint64_t seed = 0; seed < 12; ++seed) check_case(built, seed);
}

TEST(SlowTextDamageTest, RandomDamageRaisesOrLeavesResults) {
  const BuiltIndex& built = BuiltIndex::get();
  ASSERT_EQ(built.segments().size(), 3u);
  // How often each kind of error was raised, by the error's text up to its first quote.
  std::map<std::string, int> raised;
  constexpr int kCases = 3000;
  for (uint64_t seed = 1000; seed < 1000 + kCases; ++seed) {
    if (auto error = check_case(built, seed)) ++raised[error->substr(0, error->find('\''))];
  }
  for (const auto& [text, count] : raised) std::cout << count << " x " << text << "\n";
}

}  // namespace
}  // namespace kovadb::text
