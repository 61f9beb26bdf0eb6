// TextIndex::search against an exhaustive evaluation of the same queries over the same texts,
// and the refusals of the query language.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/testing/temp_dir.h"
#include "src/text/text_index.h"
#include "text_engine/common/doc_address.h"
#include "text_engine/core/directory/mmap_directory.h"
#include "text_engine/core/fieldnorm/fieldnorm_table.h"
#include "text_engine/core/index/index.h"
#include "text_engine/core/reader/index_reader.h"

namespace kovadb::text {
namespace {

namespace fs = std::filesystem;
using brennox::common::DocAddress;

template <typename T>
T must(Result<T, CoreError> r) {
  if (!r.has_value()) {
    ADD_FAILURE() << r.error().message();
    std::abort();
  }
  return std::move(r).value();
}

// One record: its id and the tokens the default analyzer makes of its text.
struct Record {
  std::string id;
  std::vector<std::string> tokens;
  std::string text;
};

// 1,000 records of 1 to 60 words over a small vocabulary, so that most queries match many
// records and many scores are equal. Words come in upper case or with punctuation now and
// then; the analyzer lower-cases them and drops the punctuation.
std::vector<Record> make_corpus() {
  const std::vector<std::string> vocabulary = {"a", "b", "bx", "by", "c", "d", "da", "e"};
  const std::vector<double> weights = {6, 5, 1, 1, 3, 2, 1, 4};
  std::mt19937_64 rng(43);
  std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
  std::uniform_int_distribution<int> length(1, 60);
  std::uniform_int_distribution<int> decoration(0, 19);
  std::vector<Record> corpus;
  for (int i = 0; i < 1000; ++i) {
    Record r;
    r.id = "r" + std::to_string(i);
    const int n = length(rng);
    for (int t = 0; t < n; ++t) {
      const std::string& w = vocabulary[pick(rng)];
      r.tokens.push_back(w);
      std::string shown = w;
      const int d = decoration(rng);
      if (d == 0) {
        for (char& ch : shown) ch = static_cast<char>(ch - 'a' + 'A');
      }
      if (!r.text.empty()) r.text += d == 1 ? ", " : " ";
      r.text += shown;
    }
    corpus.push_back(std::move(r));
  }
  return corpus;
}

// BM25 as the engine computes it, in f32 and in its order of operations.
struct Bm25 {
  uint64_t num_docs;
  float average;  // field length in tokens

  float idf(uint64_t doc_freq) const {
    const float num = static_cast<float>(num_docs - doc_freq) + 0.5f;
    const float den = static_cast<float>(doc_freq) + 0.5f;
    return std::log(1.0f + num / den);
  }
  float score(float idf_sum, uint32_t length, uint32_t tf) const {
    const float weight = idf_sum * 2.2f;
    const auto norm = static_cast<float>(
        brennox::fieldnorm::id_to_fieldnorm(brennox::fieldnorm::fieldnorm_to_id(length)));
    const float cache = 1.2f * (0.25f + (0.75f * norm) / average);
    const auto f = static_cast<float>(tf);
    return weight * (f / (f + cache));
  }
};

// The expected matches of a query with their scores, by record id.
using Expected = std::map<std::string, float>;

class Oracle {
 public:
  explicit Oracle(const std::vector<Record>& corpus) : corpus_(corpus) {
    uint64_t tokens = 0;
    for (const Record& r : corpus_) tokens += r.tokens.size();
    text_ = Bm25{corpus_.size(), static_cast<float>(tokens) / static_cast<float>(corpus_.size())};
    id_ = Bm25{corpus_.size(), 1.0f};
  }

  uint32_t tf(const Record& r, const std::string& w) const {
    uint32_t n = 0;
    for (const std::string& t : r.tokens) n += t == w;
    return n;
  }
  uint64_t doc_freq(const std::string& w) const {
    uint64_t n = 0;
    for (const Record& r : corpus_) n += tf(r, w) > 0;
    return n;
  }
  float term_score(const Record& r, const std::string& w) const {
    return text_.score(text_.idf(doc_freq(w)), static_cast<uint32_t>(r.tokens.size()), tf(r, w));
  }

  // Records for which `match` gives a score.
  Expected where(const std::function<std::optional<float>(const Record&)>& match) const {
    Expected out;
    for (const Record& r : corpus_) {
      if (auto s = match(r)) out[r.id] = *s;
    }
    return out;
  }

  // «a b»: either word, the scores of the words present summed.
  Expected any_of(const std::string& a, const std::string& b) const {
    return where([&](const Record& r) -> std::optional<float> {
      const bool has_a = tf(r, a) > 0, has_b = tf(r, b) > 0;
      if (!has_a && !has_b) return std::nullopt;
      return (has_a ? term_score(r, a) : 0.0f) + (has_b ? term_score(r, b) : 0.0f);
    });
  }
  // «+a +b».
  Expected both(const std::string& a, const std::string& b) const {
    return where([&](const Record& r) -> std::optional<float> {
      if (tf(r, a) == 0 || tf(r, b) == 0) return std::nullopt;
      return term_score(r, a) + term_score(r, b);
    });
  }
  // «+a -b».
  Expected first_without(const std::string& a, const std::string& b) const {
    return where([&](const Record& r) -> std::optional<float> {
      if (tf(r, a) == 0 || tf(r, b) > 0) return std::nullopt;
      return term_score(r, a);
    });
  }
  // «"a b"»: BM25 of the phrase count with the summed idf of both words.
  Expected phrase(const std::string& a, const std::string& b) const {
    const float idf = text_.idf(doc_freq(a)) + text_.idf(doc_freq(b));
    return where([&](const Record& r) -> std::optional<float> {
      uint32_t count = 0;
      for (size_t p = 0; p + 1 < r.tokens.size(); ++p) {
        count += r.tokens[p] == a && r.tokens[p + 1] == b;
      }
      if (count == 0) return std::nullopt;
      return text_.score(idf, static_cast<uint32_t>(r.tokens.size()), count);
    });
  }
  // «"a b"*»: a directly followed by a word starting with b; a phrase of one word and a prefix
  // scores 1.
  Expected phrase_prefix(const std::string& a, const std::string& prefix) const {
    return where([&](const Record& r) -> std::optional<float> {
      for (size_t p = 0; p + 1 < r.tokens.size(); ++p) {
        if (r.tokens[p] == a && r.tokens[p + 1].starts_with(prefix)) return 1.0f;
      }
      return std::nullopt;
    });
  }
  // «text:[lo TO hi]»: any word in the byte range, constant score.
  Expected text_range(const std::string& lo, const std::string& hi) const {
    return where([&](const Record& r) -> std::optional<float> {
      for (const std::string& t : r.tokens) {
        if (t >= lo && t <= hi) return 1.0f;
      }
      return std::nullopt;
    });
  }
  // «id:x»: the one record; an id is one token and occurs once.
  Expected id_term(const std::string& id) const {
    return where([&](const Record& r) -> std::optional<float> {
      if (r.id != id) return std::nullopt;
      return id_.score(id_.idf(1), 1, 1);
    });
  }
  // «id:IN [...]»: constant score.
  Expected id_set(const std::vector<std::string>& ids) const {
    return where([&](const Record& r) -> std::optional<float> {
      for (const std::string& id : ids) {
        if (r.id == id) return 1.0f;
      }
      return std::nullopt;
    });
  }

 private:
  const std::vector<Record>& corpus_;
  Bm25 text_{};
  Bm25 id_{};
};

// The address of every stored record id in the committed index at `path`, read through a
// reader of its own (no writer lock needed).
std::map<std::string, DocAddress> addresses_of(const fs::path& path) {
  auto directory = brennox::directory::MmapDirectory::open(path);
  EXPECT_TRUE(directory.has_value());
  auto index = brennox::index::Index::open(
      std::make_unique<brennox::directory::MmapDirectory>(std::move(directory).value()));
  EXPECT_TRUE(index.has_value());
  auto reader = index.value()
                    .reader_builder()
                    .reload_policy(brennox::reader::ReloadPolicy::kManual)
                    .try_into();
  EXPECT_TRUE(reader.has_value());
  const auto searcher = reader.value().searcher();
  std::map<std::string, DocAddress> out;
  for (uint32_t s = 0; s < searcher.segment_readers().size(); ++s) {
    for (uint32_t d = 0; d < searcher.segment_readers()[s].max_doc(); ++d) {
      auto doc = searcher.doc(DocAddress{s, d});
      EXPECT_TRUE(doc.has_value());
      auto id = doc.value().get_first(0);
      EXPECT_TRUE(id.has_value());
      out[std::string(*id->as_str())] = DocAddress{s, d};
    }
  }
  return out;
}

// The hits are exactly the expected matches with their scores, in descending score and, among
// equal scores, in ascending address; and the best `few` are the first `few` of them.
void expect_hits(const TextIndex& index, const std::string& query, const Expected& expected,
                 const std::map<std::string, DocAddress>& address) {
  SCOPED_TRACE("query «" + query + "»");
  ASSERT_FALSE(expected.empty());
  const TextHits hits = must(index.search(query, 1000));
  ASSERT_EQ(hits.size(), expected.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    const auto& [id, score] = hits[i];
    auto it = expected.find(id);
    ASSERT_NE(it, expected.end()) << id;
    EXPECT_FLOAT_EQ(score, it->second) << id;
    if (i > 0) {
      const auto& [prev_id, prev_score] = hits[i - 1];
      if (prev_score == score) {
        EXPECT_LT(address.at(prev_id), address.at(id)) << prev_id << " then " << id;
      } else {
        EXPECT_GT(prev_score, score) << prev_id << " then " << id;
      }
    }
  }
  for (uint64_t few : {1u, 7u}) {
    const TextHits top = must(index.search(query, few));
    ASSERT_EQ(top.size(), std::min<size_t>(few, hits.size()));
    for (size_t i = 0; i < top.size(); ++i) {
      EXPECT_EQ(top[i].first, hits[i].first) << "k " << few << " hit " << i;
      EXPECT_EQ(top[i].second, hits[i].second);
    }
  }
}

TEST(TextSearchTest, QueriesFindWhatAnExhaustiveEvaluationPredicts) {
  const std::vector<Record> corpus = make_corpus();
  const Oracle oracle(corpus);
  testing::TempDir tmp;
  const fs::path path = tmp.path() / "text_index";

  const std::vector<std::pair<std::string, Expected>> queries = {
      {"a b", oracle.any_of("a", "b")},
      {"+a +b", oracle.both("a", "b")},
      {"+a -b", oracle.first_without("a", "b")},
      {"\"a b\"", oracle.phrase("a", "b")},
      {"\"a b\"*", oracle.phrase_prefix("a", "b")},
      {"id:r17", oracle.id_term("r17")},
      {"text:[b TO d]", oracle.text_range("b", "d")},
      {"id:IN [r1 r2]", oracle.id_set({"r1", "r2"})},
      {"E da", oracle.any_of("e", "da")},
  };
  {
    TextIndex index = must(TextIndex::open_with_config(path, 50));
    for (const Record& r : corpus) ASSERT_TRUE(index.add_document(r.id, r.text).has_value());
    ASSERT_TRUE(index.commit().has_value());
    const auto address = addresses_of(path);
    ASSERT_EQ(address.size(), corpus.size());
    for (const auto& [query, expected] : queries) expect_hits(index, query, expected, address);
  }
  // Released and reopened: the same hits.
  TextIndex reopened = must(TextIndex::open_with_config(path, 50));
  const auto address = addresses_of(path);
  for (const auto& [query, expected] : queries) expect_hits(reopened, query, expected, address);
}

TEST(TextSearchTest, BlankQueriesAndKZeroReturnNothing) {
  TextIndex index = must(TextIndex::open_in_memory_with_config(50));
  ASSERT_TRUE(index.add_document("r1", "a b c").has_value());
  ASSERT_TRUE(index.commit().has_value());
  for (const char* query : {"", " ", " \t\n\r\v\f", "\u3000", "\u3000 \u00a0\u2028\u205f\u0085",
                            "\u1680\u2000\u200a\u2029\u202f"}) {
    SCOPED_TRACE(query);
    EXPECT_TRUE(must(index.search(query, 10)).empty());
  }
  EXPECT_TRUE(must(index.search("a", 0)).empty());
  // A k far beyond the documents costs nothing more than the documents.
  EXPECT_EQ(must(index.search("a", UINT64_MAX)).size(), 1u);
  EXPECT_EQ(must(index.search("nothing", 10)).size(), 0u);
}

TEST(TextSearchTest, QueriesTheLanguageRefusesFailWithTheirText) {
  TextIndex index = must(TextIndex::open_in_memory_with_config(50));
  struct Case {
    const char* query;
    const char* message;
  };
  const Case cases[] = {
      {"nosuch:a", "Invalid query: Field does not exist: 'nosuch'"},
      {"-word", "Invalid query: Invalid query: Only excluding terms given"},
      {"(NOT a !b)", "Invalid query: Invalid query: Only excluding terms given"},
      {"  a AND ", "Invalid query: Syntax Error:   a AND "},
      {"a\u3000b", "Invalid query: Syntax Error: a\u3000b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = index.search(c.query, 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A boost too large for a finite score.
  auto huge = index.search("a^" + std::string(5000, '9'), 10);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(),
            "Invalid query: Expected a float value: 'ParseFloatError { kind: Invalid }'");
}

// Every way of writing "the first word without the second" finds the same records.
TEST(TextSearchTest, ExclusionSpellingsFindTheSameRecords) {
  TextIndex index = must(TextIndex::open_in_memory_with_config(50));
  ASSERT_TRUE(index.add_document("both", "apple banana").has_value());
  ASSERT_TRUE(index.add_document("apple", "apple pie").has_value());
  ASSERT_TRUE(index.add_document("banana", "banana split").has_value());
  ASSERT_TRUE(index.commit().has_value());
  for (const char* query :
       {"apple NOT banana", "apple AND -banana", "apple AND NOT banana", "apple && NOT banana",
        "apple AND !banana", "+apple -banana", "NOT banana AND apple"}) {
    SCOPED_TRACE(query);
    const TextHits hits = must(index.search(query, 10));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].first, "apple");
  }
}

// Exclusions inside groups, after other clauses and nested, against the boolean formula the
// query spells, over one record for every subset of the words a, b, c and d. Among optional
// clauses a group that holds only exclusions matches nothing.
TEST(TextSearchTest, NestedExclusionsFindWhatTheirFormulaSelects) {
  TextIndex index = must(TextIndex::open_in_memory_with_config(50));
  const std::string words = "abcd";
  std::map<std::string, std::string> letters_of;  // record id -> its words
  for (unsigned subset = 0; subset < 16; ++subset) {
    std::string letters, text;
    for (size_t i = 0; i < words.size(); ++i) {
      if ((subset >> i & 1u) == 0) continue;
      letters += words[i];
      text += std::string(text.empty() ? "" : " ") + words[i];
    }
    const std::string id = "r" + letters;
    letters_of[id] = letters;
    ASSERT_TRUE(index.add_document(id, text.empty() ? "z" : text).has_value());
  }
  ASSERT_TRUE(index.commit().has_value());

  using Has = std::function<bool(char)>;
  struct Case {
    const char* query;
    std::function<bool(const Has&)> formula;
  };
  const auto a_or_b_without_c = [](const Has& w) { return w('a') || (w('b') && !w('c')); };
  const Case cases[] = {
      {"a (b NOT c)", a_or_b_without_c},
      {"a (b -c)", a_or_b_without_c},
      {"a (b !c)", a_or_b_without_c},
      {"a (b AND NOT c)", a_or_b_without_c},
      {"a (b && !c)", a_or_b_without_c},
      {"a (NOT c b)", a_or_b_without_c},
      {"a OR (b NOT c)", a_or_b_without_c},
      {"a text:(b NOT c)", a_or_b_without_c},
      {"a (b NOT c)^2", a_or_b_without_c},
      {"a AND (b NOT c)", [](const Has& w) { return w('a') && w('b') && !w('c'); }},
      {"(a NOT b) (c NOT d)",
       [](const Has& w) { return (w('a') && !w('b')) || (w('c') && !w('d')); }},
      {"a (b (c NOT d))", [](const Has& w) { return w('a') || w('b') || (w('c') && !w('d')); }},
      {"(a (b NOT c)) d", [](const Has& w) { return w('a') || (w('b') && !w('c')) || w('d'); }},
      {"a (b (c NOT d) NOT a)",
       [](const Has& w) { return w('a') || ((w('b') || (w('c') && !w('d'))) && !w('a')); }},
      {"a (b NOT c NOT d)", [](const Has& w) { return w('a') || (w('b') && !w('c') && !w('d')); }},
      {"a (b OR c NOT d)", [](const Has& w) { return w('a') || ((w('b') || w('c')) && !w('d')); }},
      {"a (b AND c NOT d)", [](const Has& w) { return w('a') || (w('b') && w('c') && !w('d')); }},
      {"a -(b NOT c)", [](const Has& w) { return w('a') && !(w('b') && !w('c')); }},
      {"a AND NOT (b !c)", [](const Has& w) { return w('a') && !(w('b') && !w('c')); }},
      {"a (b NOT (c NOT d))",
       [](const Has& w) { return w('a') || (w('b') && !(w('c') && !w('d'))); }},
      {"a (NOT b NOT c)", [](const Has& w) { return w('a'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::set<std::string> expected;
    for (const auto& [id, letters] : letters_of) {
      if (c.formula([&](char ch) { return letters.find(ch) != std::string::npos; })) {
        expected.insert(id);
      }
    }
    std::set<std::string> found;
    for (const auto& [id, score] : must(index.search(c.query, 100))) found.insert(id);
    EXPECT_EQ(found, expected);
  }
}

// Words "q0", "q1", ... separated by blanks, from `first` on.
std::string query_words(size_t n, size_t first = 0) {
  std::string q;
  for (size_t i = first; i < first + n; ++i) {
    if (!q.empty()) q += ' ';
    q += "q" + std::to_string(i);
  }
  return q;
}

TEST(TextSearchTest, QueriesOverTheSizeLimitsAreRefused) {
  TextIndex index = must(TextIndex::open_in_memory_with_config(50));
  ASSERT_TRUE(index.add_document("r1", "q1 q2").has_value());
  ASSERT_TRUE(index.commit().has_value());
  auto set_of = [](size_t n) { return "id:IN [r1 " + query_words(n - 1) + "]"; };
  const std::string mib(size_t{1} << 20, ' ');
  struct Case {
    std::string label;
    std::string query;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"4096 words", query_words(4096), ""},
      {"4097 words", query_words(4097),
       "Invalid query: the query has 4097 terms, more than the limit of 4096 terms"},
      {"nested and boosted", "(" + query_words(4000) + ") +(" + query_words(97, 4000) + ")^2",
       "Invalid query: the query has 4097 terms, more than the limit of 4096 terms"},
      {"a set counts its elements", set_of(4096), ""},
      {"one more element", set_of(4095) + " q9 q8",
       "Invalid query: the query has 4097 terms, more than the limit of 4096 terms"},
      {"1 MiB", "q1" + mib.substr(2), ""},
      {"1 MiB and a byte", "q1" + mib.substr(1),
       "Invalid query: the query is 1048577 bytes long, more than the limit of 1048576 bytes "
       "(1 MiB)"},
      {"blank beyond 1 MiB", mib + " ",
       "Invalid query: the query is 1048577 bytes long, more than the limit of 1048576 bytes "
       "(1 MiB)"},
      // Terms are counted on the grammar's tree: a query it refuses is a syntax error.
      {"syntax error beyond the terms", query_words(4097) + " AND ",
       "Invalid query: Syntax Error: " + query_words(4097) + " AND "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = index.search(c.query, 10);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r.value().size(), 1u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// A union of 4,096 terms, one of which no document holds, over documents of a few of them
// each: its cost grows with the terms, not with their square (it took seconds before).
TEST(TextSearchTest, QueryAtTheTermLimitRanksItsMatches) {
  TextIndex index = must(TextIndex::open_in_memory_with_config(50));
  for (size_t d = 0; d < 400; ++d) {
    ASSERT_TRUE(index.add_document("r" + std::to_string(d), query_words(10, d * 10)).has_value());
  }
  ASSERT_TRUE(index.add_document("rich", query_words(60, 1000)).has_value());
  ASSERT_TRUE(index.commit().has_value());
  const TextHits all = must(index.search(query_words(4095) + " absent", 10));
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all.front().first, "rich");
  // The next hits hold ten words each that no other document has: equal scores, below the
  // first.
  EXPECT_LT(all[1].second, all[0].second);
  for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].second, all[1].second);
}

}  // namespace
}  // namespace kovadb::text
