// TEMPORARY: a small in-memory TextIndex for the store tests until the adapter over the text
// engine lands; it is deleted then. Documents are (id, text) pairs, the committed set is saved
// as JSON in "meta.json" on disk, scores count query words in a text.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "src/text/text_index.h"

namespace kovadb::text {

// Keeps documents in a plain vector and answers searches by scanning it. Additions and deletions
// queue in `pending`, and `commit` replays them into `docs`; `search` reads only `docs`, so a
// change stays invisible until it is committed. With `dir` set, a commit also rewrites
// "meta.json", which the next open loads; without it, nothing touches the disk.
struct TextIndex::State {
  struct Op {
    bool add = false;
    std::string id;
    std::string text;
  };
  std::optional<std::filesystem::path> dir;
  std::vector<std::pair<std::string, std::string>> docs;  // committed
  std::vector<Op> pending;
  uint64_t commits = 0;  // saved, so that a commit always changes "meta.json"
};

namespace {

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    // The cast to unsigned char is needed because passing a negative char to `isalnum` or
    // `tolower` is undefined.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      cur.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word
      // starts.
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Lowers the thread count until each share reaches 15000000 bytes, so only a budget below that for
// a single thread fails. With 8 cores, 50 MB settles at 3 threads (16666666 each), 15 MB at 1, and
// 14 MB is refused.
Result<void, CoreError> check_budget(uint64_t buffer_mb) {
  const uint64_t budget = buffer_mb * 1000000;
  // `hardware_concurrency` may return 0; the lower bound of 1 keeps the divisions below defined.
  uint64_t threads = std::min<uint64_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
  while (threads > 1 && budget / threads < 15000000) --threads;
  if (budget / threads < 15000000) {
    return unexpected(CoreError(
        "An invalid argument was passed: 'The memory arena in bytes per thread needs to be at "
        "least 15000000.'"));
  }
  return {};
}

}  // namespace

TextIndex::TextIndex(std::unique_ptr<State> state) : state_(std::move(state)) {}
TextIndex::TextIndex(TextIndex&&) noexcept = default;
TextIndex& TextIndex::operator=(TextIndex&&) noexcept = default;
TextIndex::~TextIndex() = default;

Result<TextIndex, CoreError> TextIndex::open_with_config(const std::filesystem::path& path,
                                                         uint64_t buffer_mb) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return unexpected(CoreError(ec.message()));
  KOVA_TRY(check_budget(buffer_mb));
  auto state = std::make_unique<State>();
  state->dir = path;
  std::ifstream in(path / "meta.json");
  if (in) {
    nlohmann::json j = nlohmann::json::parse(in);
    state->commits = j["commits"].get<uint64_t>();
    for (auto& d : j["docs"]) {
      state->docs.emplace_back(d[0].get<std::string>(), d[1].get<std::string>());
    }
  } else {
    std::ofstream(path / "meta.json") << R"({"commits": 0, "docs": []})";
  }
  return TextIndex(std::move(state));
}

Result<TextIndex, CoreError> TextIndex::open_in_memory_with_config(uint64_t buffer_mb) {
  KOVA_TRY(check_budget(buffer_mb));
  // `dir` stays empty, which makes `commit` skip the file.
  return TextIndex(std::make_unique<State>());
}

Result<void, CoreError> TextIndex::add_document(std::string_view id, std::string_view text) {
  state_->pending.push_back({true, std::string(id), std::string(text)});
  return {};
}

void TextIndex::delete_document(std::string_view id) {
  state_->pending.push_back({false, std::string(id), ""});
}

Result<void, CoreError> TextIndex::commit() {
  // Queue order matters: a deletion removes every document with its id added so far, but not one
  // queued after it. Adding never replaces, so an id added twice without a deletion between is
  // held, and found, twice.
  for (State::Op& op : state_->pending) {
    if (op.add) {
      state_->docs.emplace_back(op.id, op.text);
    } else {
      std::erase_if(state_->docs, [&](const auto& d) { return d.first == op.id; });
    }
  }
  state_->pending.clear();
  ++state_->commits;
  if (state_->dir) {
    nlohmann::json j = {{"commits", state_->commits}, {"docs", nlohmann::json::array()}};
    for (const auto& d : state_->docs) j["docs"].push_back({d.first, d.second});
    std::ofstream(*state_->dir / "meta.json") << j.dump();
  }
  return {};
}

Result<TextHits, CoreError> TextIndex::search(std::string_view query, uint64_t k) const {
  // Any colon counts as a field query and is refused; other operators are just separators, so "+a
  // -b" searches for a or b.
  if (query.find(':') != std::string_view::npos) {
    return unexpected(CoreError("Invalid query: field does not exist"));
  }
  const std::vector<std::string> q = words(query);
  TextHits hits;
  if (q.empty() || k == 0) return hits;
  for (const auto& [id, text] : state_->docs) {
    float score = 0;
    for (const std::string& w : words(text)) {
      // A word repeated in the query counts each time: query "a a b" over text "a b" scores 2 + 1
      // = 3.
      score += static_cast<float>(std::count(q.begin(), q.end(), w));
    }
    if (score > 0) hits.emplace_back(id, score);
  }
  // The stable sort keeps equal scores in commit order, so the cut to `k` is deterministic.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

}  // namespace kovadb::text
