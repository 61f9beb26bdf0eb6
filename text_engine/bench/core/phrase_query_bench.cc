// Phrase queries of two frequent words, beside SQLite FTS5's phrase query over the same texts in
// the same run; the build time of the term-range and term-set scorers' document sets; the
// construction of a Levenshtein automaton.
//
// Corpus: BRENNOX_PHRASE_BENCH_DOCS documents (default 1,000,000) of 80 to 120 words drawn from
// a Zipf vocabulary of 200,000 words (exponent 1), in 4 segments with positions and field norms.
// Phrase queries: 64 pairs of distinct words among the 200 most frequent; each iteration runs
// one (round robin) through every segment: opening both terms' postings with positions, the
// phrase scorer with BM25, and a top-10 selection; both sides run every query twice per
// repetition. FTS5 runs
// `SELECT rowid FROM t WHERE t MATCH '"a b"' ORDER BY rank LIMIT 10`.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>

#if BRENNOX_BENCH_HAVE_SQLITE
#include <sqlite3.h>
#endif

#include "text_engine/bench/core/bench_util.h"
#include "text_engine/core/directory/composite_file.h"
#include "text_engine/core/directory/ram_directory.h"
#include "text_engine/core/postings/serializer.h"
#include "text_engine/core/query/levenshtein.h"
#include "text_engine/core/query/phrase_scorer.h"
#include "text_engine/core/query/term_automata.h"
#include "text_engine/core/schema/schema.h"
#include "text_engine/core/termdict/termdict.h"

namespace {

using namespace brennox;
using query::DocId;

// A word's number is its frequency rank, 0 being the most frequent, so small numbers pick out long
// postings lists throughout the benchmarks below.
constexpr uint32_t kVocabulary = 200000;
constexpr uint32_t kSegments = 4;
constexpr size_t kQueries = 64;

using bench::must;
using bench::NormIds;
using bench::word;

// What a query needs from one written segment. Document ids are local, running from 0 to max_doc -
// 1, and norms.ids is indexed by them. The norms are the ones gathered while writing, not read
// back from the directory.
struct Segment {
  common::FileSlice postings_body = common::FileSlice::empty();
  common::FileSlice positions = common::FileSlice::empty();
  termdict::TermDictionary dict = termdict::TermDictionary::empty();
  NormIds norms;
  uint32_t max_doc = 0;
};

// The words of document d, generated again whenever needed.
class Corpus {
 public:
  Corpus() : cdf_(kVocabulary) {
    double sum = 0;
    // Running sums of the Zipf weights, left unnormalized: 1, 1.5, 1.833 and so on. The last entry
    // is the total weight, and doc() draws from 0 up to it, so no division by the total is needed.
    for (uint32_t r = 0; r < kVocabulary; ++r) cdf_[r] = sum += 1.0 / (r + 1.0);
  }
  // The generator is seeded from d alone, so the segment writer and the FTS5 insert loop get
  // identical texts without keeping the corpus in memory. Whatever out held before is replaced.
  void doc(uint64_t d, std::vector<uint32_t>& out) const {
    std::mt19937_64 rng(0x9E3779B97F4A7C15ull * (d + 1));
    std::uniform_real_distribution<double> u(0, cdf_.back());
    // The remainder is 0 to 40, giving 80 to 120 words. The length is the first draw from the
    // generator; moving it after the words would change every document.
    out.resize(80 + rng() % 41);
    for (uint32_t& t : out) {
      // Picks the first rank whose running sum reaches the draw: 1.2 is above 1 but not above 1.5,
      // so it gives word 1. The draw does not exceed the last sum, so the search finds an entry
      // and the rank stays below kVocabulary.
      t = static_cast<uint32_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u(rng)) - cdf_.begin());
    }
  }

 private:
  std::vector<double> cdf_;
};

schema::Schema positions_schema() {
  schema::SchemaBuilder builder;
  schema::TextOptions o;
  o.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::kWithFreqsAndPositions, true,
                                         schema::TokenizerName()};
  builder.add_field(schema::FieldEntry("body", schema::FieldType::str(o)));
  return std::move(builder).build();
}

// Inverts documents [first, last) in memory, then serializes them term by term and opens the
// result from a RAM directory. Documents are renumbered from 0, and the word count is added to
// tokens, which the caller accumulates over all segments for the average length.
Segment write_segment(const Corpus& corpus, uint64_t first, uint64_t last, uint64_t& tokens) {
  Segment seg;
  seg.max_doc = static_cast<uint32_t>(last - first);
  struct TermData {
    // The three vectors advance together: document docs[i] owns the next tfs[i] entries of deltas,
    // so a reader must walk them in order with a running offset.
    std::vector<uint32_t> docs, tfs, deltas;  // deltas of every document, back to back
  };
  std::vector<TermData> terms(kVocabulary);
  std::vector<uint32_t> words;
  std::vector<std::pair<uint32_t, uint32_t>> at;  // (word, position)
  uint64_t num_tokens = 0;
  for (uint64_t d = first; d < last; ++d) {
    corpus.doc(d, words);
    num_tokens += words.size();
    // Pushed once per document in document order, which keeps the index equal to the local
    // document id.
    seg.norms.ids.push_back(fieldnorm::fieldnorm_to_id(static_cast<uint32_t>(words.size())));
    at.clear();
    for (uint32_t p = 0; p < words.size(); ++p) at.emplace_back(words[p], p);
    // Sorting by word and then position puts a word's occurrences side by side with ascending
    // positions, so the unsigned differences below cannot wrap.
    std::sort(at.begin(), at.end());
    for (size_t i = 0; i < at.size();) {
      TermData& t = terms[at[i].first];
      t.docs.push_back(static_cast<uint32_t>(d - first));
      // Restarts for each word of each document, so the first delta is the position itself.
      // Positions 3, 7 and 12 are stored as 3, 4, 5 with a term frequency of 3.
      uint32_t prev = 0;
      size_t j = i;
      for (; j < at.size() && at[j].first == at[i].first; ++j) {
        t.deltas.push_back(at[j].second - prev);
        prev = at[j].second;
      }
      t.tfs.push_back(static_cast<uint32_t>(j - i));
      // Jumps to the next word's run, so a document is added once per distinct word however often
      // the word occurs.
      i = j;
    }
  }
  tokens += num_tokens;
  directory::RamDirectory dir;
  // The three files are read back below as the term dictionary ("t"), the postings ("p") and the
  // positions ("q").
  postings::InvertedIndexSerializer ser(
      directory::CompositeWrite(must(dir.open_write("t"), "open")),
      directory::CompositeWrite(must(dir.open_write("p"), "open")),
      directory::CompositeWrite(must(dir.open_write("q"), "open")), positions_schema());
  {
    // The norms are passed by address and are complete by now, one per document. The enclosing
    // block ends the field serializer's life before the whole index is closed.
    postings::FieldSerializer fs =
        must(ser.new_field(schema::Field(0), num_tokens, &seg.norms), "new_field");
    std::vector<uint32_t> deltas;
    // Word strings are zero padded, as in w001000, so going by rank also hands over the terms in
    // byte order.
    for (uint32_t r = 0; r < kVocabulary; ++r) {
      TermData& t = terms[r];
      // A word that no document of this segment holds gets no dictionary entry; lookups must
      // expect that.
      if (t.docs.empty()) continue;
      must(fs.new_term(word(r), static_cast<uint32_t>(t.docs.size()), true), "new_term");
      size_t k = 0;
      for (size_t i = 0; i < t.docs.size(); ++i) {
        // Cuts this document's share out of the term's deltas. With frequencies 3 and 2, the first
        // document takes entries 0 to 2 and the second 3 to 4.
        deltas.assign(t.deltas.begin() + static_cast<ptrdiff_t>(k),
                      t.deltas.begin() + static_cast<ptrdiff_t>(k + t.tfs[i]));
        k += t.tfs[i];
        fs.write_doc(t.docs[i], t.tfs[i], deltas);
      }
      must(fs.close_term(), "close_term");
      // Drops the term's vectors as soon as they are written, so the inverted data shrinks while
      // the serialized form grows.
      t = TermData();
    }
    must(fs.close(), "close field");
  }
  must(ser.close(), "close");
  auto section = [&](const char* name) {
    auto file =
        must(directory::CompositeFile::open(must(dir.open_read(name), "open_read")), "composite");
    return must(file.open_read_with_idx(0, 0), "section");
  };
  seg.postings_body = section("p").slice_from(8);
  seg.positions = section("q");
  seg.dict = must(termdict::TermDictionary::open(
                      must(termdict::strip_dictionary_type(section("t")), "dictionary type")),
                  "dictionary");
  return seg;
}

// State shared by the benchmarks, read through a const reference after it is built. The average is
// the length in words over all segments, so one BM25 weight serves them all.
struct Bench {
  std::vector<Segment> segments;
  uint64_t num_docs = 0;
  float average = 0.0f;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
#if BRENNOX_BENCH_HAVE_SQLITE
  sqlite3* db = nullptr;
#endif
};

#if BRENNOX_BENCH_HAVE_SQLITE
void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "phrase_query_bench: %s: %s\n", sql, err ? err : "?");
    std::abort();
  }
}
#endif

// Builds everything on the first call and returns the same object afterwards. It is deliberately
// left allocated until the process ends, database handle included. Callers fetch it before their
// timed loop, which keeps the build out of the measurements.
const Bench& bench() {
  static Bench* b = [] {
    auto* out = new Bench;
    uint64_t n = 1000000;
    if (const char* env = std::getenv("BRENNOX_PHRASE_BENCH_DOCS")) {
      n = std::strtoull(env, nullptr, 10);
    }
    out->num_docs = n;
    Corpus corpus;
    uint64_t tokens = 0;
    for (uint32_t s = 0; s < kSegments; ++s) {
      // Each segment ends where the next begins, so no document is lost or doubled when n is not a
      // multiple of 4: for n = 10 the bounds are 0, 2, 5, 7, 10.
      out->segments.push_back(
          write_segment(corpus, n * s / kSegments, n * (s + 1) / kSegments, tokens));
    }
    // Has to follow the loop, since tokens is complete only once the last segment is written.
    out->average = static_cast<float>(tokens) / static_cast<float>(n);
    // A fixed seed keeps the pairs the same from run to run. The order within a pair matters, as
    // the phrase "a b" differs from "b a".
    std::mt19937 rng(7);
    while (out->pairs.size() < kQueries) {
      uint32_t a = rng() % 200, c = rng() % 200;
      if (a != c) out->pairs.emplace_back(a, c);
    }
#if BRENNOX_BENCH_HAVE_SQLITE
    if (sqlite3_open(":memory:", &out->db) != SQLITE_OK) std::abort();
    exec(out->db, "CREATE VIRTUAL TABLE t USING fts5(body)");
    // One transaction spans all inserts; otherwise SQLite would commit after each row.
    exec(out->db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(out->db, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &insert, nullptr);
    std::vector<uint32_t> words;
    std::string text;
    for (uint64_t d = 0; d < n; ++d) {
      corpus.doc(d, words);
      text.clear();
      for (uint32_t w : words) (text += word(w)) += ' ';
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(d));
      // SQLITE_STATIC makes SQLite read the buffer in place. That holds because text is not
      // touched again until the row has been stepped and the next one is being prepared.
      sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      // A stepped statement must be reset before new values can be bound to it.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec(out->db, "COMMIT");
    // Merges the FTS5 index into a single structure, so its queries do not pay for the many small
    // pieces left by the inserts.
    exec(out->db, "INSERT INTO t(t) VALUES('optimize')");
#endif
    return out;
  }();
  return *b;
}

// Adds up the segments' counts, a missing word counting as 0. The sum over the whole corpus makes
// scores from different segments comparable in one top 10.
uint64_t doc_freq(const Bench& b, const std::string& w) {
  uint64_t df = 0;
  for (const Segment& s : b.segments) {
    if (auto info = must(s.dict.get(w), "lookup")) df += info->doc_freq;
  }
  return df;
}

// Top-10 scores of the phrase over every segment; the number of matches.
size_t phrase_top10(const Bench& b, const std::string& w1, const std::string& w2,
                    const query::Bm25Weight& bm25, std::vector<float>& top) {
  size_t matches = 0;
  top.clear();
  for (const Segment& s : b.segments) {
    auto i1 = must(s.dict.get(w1), "lookup");
    auto i2 = must(s.dict.get(w2), "lookup");
    // A phrase needs both words, so a segment lacking either has no match.
    if (!i1 || !i2) continue;
    auto open = [&](const termdict::TermInfo& info) {
      return must(
          postings::read_postings_from_terminfo(info, s.postings_body, s.positions,
                                                schema::IndexRecordOption::kWithFreqsAndPositions,
                                                schema::IndexRecordOption::kWithFreqsAndPositions),
          "postings");
    };
    std::vector<query::PhraseScorer::Pair> pairs;
    // The numbers are the words' places in the phrase: the second word must stand one position
    // after the first.
    pairs.emplace_back(0, open(*i1));
    pairs.emplace_back(1, open(*i2));
    auto scorer = query::PhraseScorer::new_with_offset(
        std::move(pairs), bm25, fieldnorm::FieldNormReader(common::SharedBytes(s.norms.ids)), 0, 0);
    // The scorer already stands on its first match after construction, so doc() is read before any
    // advance(). Each match is counted and scored, even when its score is then dropped.
    for (DocId d = scorer.doc(); d != query::TERMINATED; d = scorer.advance()) {
      ++matches;
      float score = scorer.score();
      // With std::greater the heap keeps its smallest score in front, which is the one to beat. If
      // that is 2.1, a score of 2.5 replaces it, while another 2.1 is ignored.
      if (top.size() < 10) {
        top.push_back(score);
        std::push_heap(top.begin(), top.end(), std::greater<>());
      } else if (score > top.front()) {
        // pop_heap moves the smallest score to the back, where it is overwritten; push_heap then
        // restores the heap order.
        std::pop_heap(top.begin(), top.end(), std::greater<>());
        top.back() = score;
        std::push_heap(top.begin(), top.end(), std::greater<>());
      }
    }
  }
  return matches;
}

void BM_PhraseQuery(benchmark::State& state) {
  const Bench& b = bench();
  // Weights are computed ahead of the timed loop, in the order of the pairs, so index q selects
  // both the pair and its weight.
  std::vector<query::Bm25Weight> weights;
  for (auto [a, c] : b.pairs) {
    // The phrase is weighted as the sum of its two words' idf values, taken over the full corpus.
    float idf =
        query::idf(doc_freq(b, word(a)), b.num_docs) + query::idf(doc_freq(b, word(c)), b.num_docs);
    weights.emplace_back(query::Explanation("idf", idf), b.average);
  }
  std::vector<float> top;
  size_t q = 0, matches = 0, runs = 0;
  for (auto _ : state) {
    auto [a, c] = b.pairs[q];
    matches += phrase_top10(b, word(a), word(c), weights[q], top);
    benchmark::DoNotOptimize(top.data());
    q = (q + 1) % b.pairs.size();
    ++runs;
  }
  state.counters["matches_per_query"] = static_cast<double>(matches) / static_cast<double>(runs);
}
// 128 iterations are two full rounds of the 64 pairs, so each pair has equal weight in the mean
// time.
BENCHMARK(BM_PhraseQuery)->Unit(benchmark::kMillisecond)->Iterations(2 * kQueries);

#if BRENNOX_BENCH_HAVE_SQLITE
void BM_Fts5PhraseQuery(benchmark::State& state) {
  const Bench& b = bench();
  sqlite3_stmt* stmt = nullptr;
  // Prepared once outside the loop; an iteration pays for binding and running the query but not
  // for parsing the SQL.
  sqlite3_prepare_v2(b.db, "SELECT rowid FROM t WHERE t MATCH ? ORDER BY rank LIMIT 10", -1, &stmt,
                     nullptr);
  size_t q = 0;
  for (auto _ : state) {
    auto [a, c] = b.pairs[q];
    // The double quotes make FTS5 read the words as a phrase; without them it would match
    // documents holding both words anywhere.
    std::string match = "\"" + word(a) + " " + word(c) + "\"";
    // SQLITE_TRANSIENT makes SQLite copy the string, which is needed because match is destroyed at
    // the end of the iteration while still bound.
    sqlite3_bind_text(stmt, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    int64_t sum = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) sum += sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(sum);
    q = (q + 1) % b.pairs.size();
  }
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_Fts5PhraseQuery)->Unit(benchmark::kMillisecond)->Iterations(2 * kQueries);
#endif

// The document set of the terms w001000 .. w001099 in one segment (a range scorer's build).
void BM_TermRangeDocSet(benchmark::State& state) {
  const Segment& s = bench().segments[0];
  // The postings were written with positions, but only document ids are requested here.
  auto open = [&](const termdict::TermInfo& info) {
    return postings::read_block_postings_from_terminfo(
        info, s.postings_body, schema::IndexRecordOption::kWithFreqsAndPositions,
        schema::IndexRecordOption::kBasic);
  };
  using StrBound = common::Bound<std::string>;
  // Included below and excluded above: exactly the 100 ranks 1000 to 1099.
  common::BoundsRange<std::string> bounds{StrBound::included(word(1000)),
                                          StrBound::excluded(word(1100))};
  for (auto _ : state) {
    auto docs = must(query::range_docs(s.dict, bounds, std::nullopt, s.max_doc, open), "range");
    benchmark::DoNotOptimize(docs.len());
  }
}
BENCHMARK(BM_TermRangeDocSet)->Unit(benchmark::kMicrosecond);

// The document set of 100 random words among the 10,000 most frequent, in one segment: the
// set's map built and walked against the dictionary (a term-set scorer's build).
void BM_TermSetDocSet(benchmark::State& state) {
  const Segment& s = bench().segments[0];
  auto open = [&](const termdict::TermInfo& info) {
    return postings::read_block_postings_from_terminfo(
        info, s.postings_body, schema::IndexRecordOption::kWithFreqsAndPositions,
        schema::IndexRecordOption::kBasic);
  };
  std::mt19937 rng(3);
  std::vector<std::string> keys;
  // Ranks 200 to 9999, which leaves out the 200 words used for the phrase queries.
  for (int i = 0; i < 100; ++i) keys.push_back(word(200 + rng() % 9800));
  std::sort(keys.begin(), keys.end());
  // unique removes only adjacent repeats, hence the sort before it. Repeated draws can leave fewer
  // than 100 keys.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (auto _ : state) {
    auto map = must(query::build_key_set(keys), "key set");
    query::SetDfaWrapper automaton(map);
    auto docs =
        must(query::automaton_docs(s.dict, automaton, std::nullopt, s.max_doc, open), "set walk");
    benchmark::DoNotOptimize(docs.len());
  }
}
BENCHMARK(BM_TermSetDocSet)->Unit(benchmark::kMicrosecond);

void BM_LevenshteinDistance2Build(benchmark::State& state) {
  // The builder is obtained outside the loop, so the timing covers only the automaton made for one
  // word.
  const query::LevenshteinAutomatonBuilder& builder = query::levenshtein_builder(2, true);
  for (auto _ : state) {
    query::LevenshteinDfa dfa = builder.build_dfa("strawberry");
    benchmark::DoNotOptimize(dfa.num_states());
  }
  // Builds the automaton once more after timing, only to report its size.
  state.counters["states"] = builder.build_dfa("strawberry").num_states();
}
BENCHMARK(BM_LevenshteinDistance2Build)->Unit(benchmark::kMicrosecond);

}  // namespace
