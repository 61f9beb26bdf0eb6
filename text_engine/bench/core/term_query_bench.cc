// Top-10 retrieval of plain-word disjunctions: the pruned walks of term unions (block-max WAND,
// windowed block-max MaxScore, and the choice between them that the boolean weight makes;
// single-term block pruning for one word) against exhaustive scoring of every match, beside
// SQLite FTS5 over the same texts and queries in the same run.
//
// Corpus: BRENNOX_TERM_BENCH_DOCS documents (default 1,000,000) of 80 to 120 words drawn from a
// Zipf vocabulary of 200,000 words (exponent 1), in 4 segments; field norms and frequencies as
// indexing records them. Queries: 1 to 4 distinct words among the 10,000 most frequent
// ("top10k"), and 2 to 4 words each found in at least 10,000 documents ("common"). Each
// iteration runs one query (round robin over 64); counters give per query the documents scored
// (exhaustive: every match), the documents offered to the top-10 buffers and the postings
// blocks decoded (exhaustive: every block of every term, as the union visits every posting).
//
// The whole query path of one search is timed: opening each term's postings in each segment,
// scoring, per-segment top-10 buffers and their merge. FTS5 runs
// `SELECT rowid FROM t WHERE t MATCH 'a OR b' ORDER BY rank LIMIT 10`.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>

#if BRENNOX_BENCH_HAVE_SQLITE
#include <sqlite3.h>
#endif

#include "text_engine/bench/core/bench_util.h"
#include "text_engine/core/collector/top_docs.h"
#include "text_engine/core/directory/composite_file.h"
#include "text_engine/core/directory/ram_directory.h"
#include "text_engine/core/postings/serializer.h"
#include "text_engine/core/query/block_wand.h"
#include "text_engine/core/query/buffered_union.h"
#include "text_engine/core/query/max_score_union.h"
#include "text_engine/core/query/term_scorer.h"
#include "text_engine/core/schema/schema.h"
#include "text_engine/core/termdict/termdict.h"

namespace {

using namespace brennox;
using collector::ComparableDoc;
using collector::TopNComputer;
using query::DocId;
using query::TermScorer;

// A word is identified by its rank in 0 to 199,999, rank 0 being the most likely, and that number
// indexes the per-word tables below.
constexpr uint32_t kVocabulary = 200000;
constexpr uint32_t kSegments = 4;
constexpr size_t kTopK = 10;
constexpr size_t kQueriesPerSet = 64;

using bench::must;
using bench::NormIds;
using bench::word;

// One segment's field: its postings section and the term infos by word rank.
struct SegmentField {
  common::FileSlice postings_body = common::FileSlice::empty();
  // Has kVocabulary entries once built; an entry is empty when no document of the segment holds
  // the word.
  std::vector<std::optional<termdict::TermInfo>> info_of_rank;
  NormIds norms;
  // Over one shared copy of the norms, as a segment reader hands them out.
  fieldnorm::FieldNormReader norm_reader = fieldnorm::FieldNormReader::constant(0, 1);
  float average = 0.0f;  // the segment's own, with which its skip entries were written
};

// Built once by bench() and only read afterwards, so the benchmarks run over the same index and
// queries.
struct Bench {
  std::vector<SegmentField> segments;
  std::vector<uint64_t> doc_freq;  // per rank, over the index
  uint64_t num_docs = 0;
  // Tokens per document over the whole index. Scoring uses this one, not the average of a segment.
  float average = 0.0f;
  // Indexed directly by word count 1 to 4, so slot 0 stays empty.
  std::vector<std::vector<uint32_t>> top10k[5];  // by word count
  std::vector<std::vector<uint32_t>> common[5];
#if BRENNOX_BENCH_HAVE_SQLITE
  // Stays null when the FTS5 table is switched off, which BM_Fts5 checks before it prepares a
  // statement.
  sqlite3* db = nullptr;
#endif
};

// The single field gets id 0, which write_segment relies on in Field(0) and open_read_with_idx(0,
// 0). It records frequencies without positions.
schema::Schema one_field_schema() {
  schema::SchemaBuilder builder;
  schema::TextOptions o;
  o.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::kWithFreqs, true,
                                         schema::TokenizerName()};
  builder.add_field(schema::FieldEntry("body", schema::FieldType::str(o)));
  return std::move(builder).build();
}

// Inverts documents first to last - 1 in memory, serialises them into RAM files and opens those
// again, so queries read postings in their stored form. Document d owns tokens starts[d] up to,
// but not including, starts[d + 1].
SegmentField write_segment(const std::vector<uint32_t>& tokens, const std::vector<uint64_t>& starts,
                           size_t first, size_t last) {
  SegmentField seg;
  // Parallel lists per word: tfs[r][i] is the frequency of word r in document docs[r][i].
  std::vector<std::vector<uint32_t>> docs(kVocabulary), tfs(kVocabulary);
  uint64_t num_tokens = 0;
  std::vector<uint32_t> sorted;
  for (size_t d = first; d < last; ++d) {
    // Sorts a copy, because the original word order is still needed for the FTS5 texts.
    sorted.assign(tokens.begin() + static_cast<ptrdiff_t>(starts[d]),
                  tokens.begin() + static_cast<ptrdiff_t>(starts[d + 1]));
    num_tokens += sorted.size();
    seg.norms.ids.push_back(fieldnorm::fieldnorm_to_id(static_cast<uint32_t>(sorted.size())));
    std::sort(sorted.begin(), sorted.end());
    // Equal words are adjacent after the sort, so each run gives one posting with the run length
    // as its frequency: {3, 3, 7} gives word 3 with frequency 2 and word 7 with frequency 1.
    for (size_t i = 0; i < sorted.size();) {
      size_t j = i;
      while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
      // Document ids restart at 0 in each segment. As d only grows, every list comes out ascending
      // without a sort.
      docs[sorted[i]].push_back(static_cast<uint32_t>(d - first));
      tfs[sorted[i]].push_back(static_cast<uint32_t>(j - i));
      i = j;
    }
  }
  directory::RamDirectory dir;
  postings::InvertedIndexSerializer ser(
      directory::CompositeWrite(must(dir.open_write("t"), "open")),
      directory::CompositeWrite(must(dir.open_write("p"), "open")),
      directory::CompositeWrite(must(dir.open_write("q"), "open")), one_field_schema());
  {
    // The inner scope ends the field serializer's life before the whole index is closed and read
    // back.
    postings::FieldSerializer fs =
        must(ser.new_field(schema::Field(0), num_tokens, &seg.norms), "new_field");
    for (uint32_t r = 0; r < kVocabulary; ++r) {
      // Words without postings get no dictionary entry, and their info_of_rank stays empty below.
      if (docs[r].empty()) continue;
      must(fs.new_term(word(r), static_cast<uint32_t>(docs[r].size()), true), "new_term");
      for (size_t i = 0; i < docs[r].size(); ++i) fs.write_doc(docs[r][i], tfs[r][i], {});
      must(fs.close_term(), "close_term");
    }
    must(fs.close(), "close field");
  }
  must(ser.close(), "close");
  seg.average = static_cast<float>(num_tokens) / static_cast<float>(seg.norms.ids.size());
  seg.norm_reader = fieldnorm::FieldNormReader(common::SharedBytes(seg.norms.ids));
  auto section = [&](const char* name) {
    auto file =
        must(directory::CompositeFile::open(must(dir.open_read(name), "open_read")), "composite");
    return must(file.open_read_with_idx(0, 0), "section");
  };
  seg.postings_body = section("p").slice_from(8);
  auto dict = must(termdict::TermDictionary::open(
                       must(termdict::strip_dictionary_type(section("t")), "dictionary type")),
                   "dictionary");
  seg.info_of_rank.resize(kVocabulary);
  // The dictionary lookups happen here, once per word present, so the timed searches start from a
  // ready TermInfo and do not include them.
  for (uint32_t r = 0; r < kVocabulary; ++r) {
    if (!docs[r].empty()) seg.info_of_rank[r] = must(dict.get(word(r)), "lookup");
  }
  return seg;
}

// The first caller pays for the whole setup, so benchmarks call this before their timed loop. The
// object is never deleted and lives until the process exits.
const Bench& bench() {
  static Bench* b = [] {
    auto* out = new Bench;
    uint64_t n = 1000000;
    if (const char* env = std::getenv("BRENNOX_TERM_BENCH_DOCS"))
      n = std::strtoull(env, nullptr, 10);
    out->num_docs = n;
    std::vector<double> cdf(kVocabulary);
    double sum = 0;
    // A running sum that is left unnormalised, giving 1, 1.5, 1.833 and so on; draws therefore
    // range up to sum instead of 1.
    for (uint32_t r = 0; r < kVocabulary; ++r) cdf[r] = sum += 1.0 / (r + 1.0);
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0, sum);
    std::vector<uint32_t> tokens;
    // Holds one entry more than there are documents, so starts[d + 1] is valid for the last one
    // too.
    std::vector<uint64_t> starts{0};
    // Lengths are uniform over 80 to 120, so 100 tokens per document is the expected total.
    tokens.reserve(n * 100);
    for (uint64_t d = 0; d < n; ++d) {
      const uint32_t len = 80 + static_cast<uint32_t>(rng() % 41);
      for (uint32_t i = 0; i < len; ++i) {
        // Picks the first rank whose running sum reaches the draw: 0.7 gives rank 0 and 1.2 gives
        // rank 1. Low ranks own wider intervals and so come up more often.
        tokens.push_back(
            static_cast<uint32_t>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin()));
      }
      starts.push_back(tokens.size());
    }
    out->average = static_cast<float>(tokens.size()) / static_cast<float>(n);
    for (uint32_t s = 0; s < kSegments; ++s) {
      // Multiplying before dividing makes neighbouring ranges meet without gaps and spreads the
      // remainder: 10 documents split at 0, 2, 5, 7 and 10.
      out->segments.push_back(
          write_segment(tokens, starts, n * s / kSegments, n * (s + 1) / kSegments));
    }
    out->doc_freq.assign(kVocabulary, 0);
    for (const SegmentField& seg : out->segments) {
      for (uint32_t r = 0; r < kVocabulary; ++r) {
        // The segments hold disjoint documents, so their document frequencies add up to that of
        // the index.
        if (seg.info_of_rank[r]) out->doc_freq[r] += seg.info_of_rank[r]->doc_freq;
      }
    }
    std::vector<uint32_t> common_words;
    for (uint32_t r = 0; r < kVocabulary; ++r) {
      // The limit is absolute, so a small corpus may leave few such words or none.
      if (out->doc_freq[r] >= 10000) common_words.push_back(r);
    }
    for (size_t k = 1; k <= 4; ++k) {
      for (size_t q = 0; q < kQueriesPerSet; ++q) {
        auto draw = [&](auto pick) {
          std::vector<uint32_t> words;
          // Repeated words are drawn again until k distinct ones are found. This ends only if pick
          // can yield at least k different words.
          while (words.size() < k) {
            uint32_t w = pick();
            if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
          }
          return words;
        };
        // Uniform over the first 10,000 ranks, so a rare word in that range is as likely as the
        // most frequent one.
        out->top10k[k].push_back(draw([&] { return static_cast<uint32_t>(rng() % 10000); }));
        // Without this check draw would loop forever on too few words. The set stays empty
        // instead, and the benchmarks report that there are no such queries.
        if (common_words.size() >= k) {
          out->common[k].push_back(draw([&] { return common_words[rng() % common_words.size()]; }));
        }
      }
    }
#if BRENNOX_BENCH_HAVE_SQLITE
    // BRENNOX_TERM_BENCH_NO_FTS5 set: no FTS5 table (about 90 s of the setup), no FTS5 rows.
    if (std::getenv("BRENNOX_TERM_BENCH_NO_FTS5") != nullptr) return out;
    sqlite3_open(":memory:", &out->db);
    sqlite3_exec(out->db, "CREATE VIRTUAL TABLE t USING fts5(body)", nullptr, nullptr, nullptr);
    // One transaction around the inserts avoids a commit for each row.
    sqlite3_exec(out->db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(out->db, "INSERT INTO t(rowid, body) VALUES (?1, ?2)", -1, &insert, nullptr);
    std::string text;
    for (uint64_t d = 0; d < n; ++d) {
      text.clear();
      for (uint64_t i = starts[d]; i < starts[d + 1]; ++i) {
        if (!text.empty()) text += ' ';
        text += word(tokens[i]);
      }
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(d));
      // SQLITE_STATIC makes SQLite use the buffer in place, so text must not change until
      // sqlite3_step has run; the next iteration clears it only after the reset.
      sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(out->db, "COMMIT", nullptr, nullptr, nullptr);
#endif
    return out;
  }();
  return *b;
}

std::vector<TermScorer> open_scorers(const Bench& b, const SegmentField& seg,
                                     const std::vector<uint32_t>& words) {
  std::vector<TermScorer> out;
  for (uint32_t w : words) {
    // A word absent from this segment adds no scorer, so the result can be shorter than words or
    // even empty.
    if (!seg.info_of_rank[w]) continue;
    auto postings =
        must(postings::read_postings_from_terminfo(
                 *seg.info_of_rank[w], seg.postings_body, common::FileSlice::empty(),
                 schema::IndexRecordOption::kWithFreqs, schema::IndexRecordOption::kWithFreqs),
             "postings");
    // The weight takes document frequency, document count and average length from the whole index,
    // so that scores from different segments can be compared in the merge.
    out.emplace_back(std::move(postings), seg.norm_reader,
                     query::Bm25Weight::for_one_term(b.doc_freq[w], b.num_docs, b.average),
                     UINT32_MAX, seg.average);
  }
  return out;
}

using Top = std::vector<ComparableDoc<common::DocAddress>>;

// Totals over all the searches that share the object; BM_Ours divides them by its iterations.
struct Work {
  uint64_t scored = 0;
  uint64_t offered = 0;
  uint64_t blocks = 0;
};

// Chosen at compile time, so a search carries no run-time branch on the method. kPruned leaves the
// choice of walk to prune_term_union.
enum Method { kExhaustive, kBlockWand, kMaxScore, kPruned };

// One search: per segment a top-10 buffer fed as the collector feeds it, then the merge.
template <Method kMethod>
Top search(const Bench& b, const std::vector<uint32_t>& words, Work& work) {
  // lowest() is the most negative float; min() would be the smallest positive normal one and is no
  // floor for scores.
  constexpr float kLowest = std::numeric_limits<float>::lowest();
  TopNComputer<common::DocAddress> merged(kTopK);
  for (uint32_t s = 0; s < b.segments.size(); ++s) {
    std::vector<TermScorer> scorers = open_scorers(b, b.segments[s], words);
    TopNComputer<uint32_t> top(kTopK);
    // Offers one document and returns the score the next one has to beat. Until the buffer has a
    // threshold that is kLowest, so no match is ruled out.
    auto push = [&](DocId d, float score) {
      ++work.offered;
      top.push(score, d);
      return top.threshold().value_or(kLowest);
    };
    if (scorers.empty()) continue;
    if constexpr (kMethod != kExhaustive) {
      query::PruningStats stats;
      // A lone scorer takes the single-term walk whatever the method. This holds for one-word
      // queries and for longer ones with only one word present in this segment.
      if (scorers.size() == 1) {
        query::for_each_pruning_term(scorers[0], kLowest, push, &stats);
      } else if constexpr (kMethod == kBlockWand) {
        query::block_wand(std::move(scorers), kLowest, push, &stats);
      } else if constexpr (kMethod == kMaxScore) {
        query::max_score_union(std::move(scorers), kLowest, push, &stats);
      } else {
        query::prune_term_union(std::move(scorers), kLowest, push, &stats);
      }
      work.scored += stats.scored;
      work.blocks += stats.blocks_decoded;
    } else {
      // Rounds up to blocks of 128 postings: 300 postings give (300 + 127) / 128 = 3. It has to
      // come before the scorers are moved into the union.
      for (const TermScorer& t : scorers) work.blocks += (t.size_hint() + 127) / 128;
      auto u =
          query::BufferedUnionScorer<TermScorer, query::SumCombiner>::build(std::move(scorers));
      float threshold = kLowest;
      for (DocId d = u->doc(); d != query::TERMINATED; d = u->advance()) {
        ++work.scored;
        const float score = u->score();
        // Strictly greater, so a later document that only ties with the threshold is not offered.
        if (score > threshold) threshold = push(d, score);
      }
    }
    // A document of the overall top 10 is also in the top 10 of its own segment, so merging these
    // short lists loses nothing. The segment number s turns a local id into an index-wide address.
    for (const auto& e : std::move(top).into_sorted_vec()) merged.push(e.feature, {s, e.doc});
  }
  return std::move(merged).into_sorted_vec();
}

const std::vector<std::vector<uint32_t>>& query_set(int set, size_t words) {
  return set == 0 ? bench().top10k[words] : bench().common[words];
}

// Checks the pruned method against exhaustive search first, outside the timed loop, then times one
// query per iteration and reports the mean work per query.
template <Method kMethod>
void BM_Ours(benchmark::State& state) {
  const Bench& b = bench();
  const auto& queries =
      query_set(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  if (queries.empty()) return state.SkipWithError("no such queries");
  if constexpr (kMethod != kExhaustive) {
    // Pruning must not change a result: the same (document, score) lists, bit for bit.
    for (const auto& q : queries) {
      // A separate counter, so the checking searches do not add to the reported work.
      Work unused;
      const Top pruned = search<kMethod>(b, q, unused);
      const Top all = search<kExhaustive>(b, q, unused);
      // Sizes are compared first, so the loop below stays inside both lists. Comparing bit
      // patterns also tells 0.0 from -0.0, which == would not.
      bool same = pruned.size() == all.size();
      for (size_t k = 0; same && k < all.size(); ++k) {
        same = pruned[k].doc == all[k].doc && std::bit_cast<uint32_t>(pruned[k].feature) ==
                                                  std::bit_cast<uint32_t>(all[k].feature);
      }
      if (!same) return state.SkipWithError("pruned and exhaustive results differ");
    }
  }
  size_t i = 0;
  Work work;
  for (auto _ : state) {
    Top top = search<kMethod>(b, queries[i++ % queries.size()], work);
    benchmark::DoNotOptimize(top.data());
  }
  // The mean is over iterations, so when their number is not a multiple of the query count the
  // first queries weigh slightly more.
  const double n = static_cast<double>(state.iterations());
  state.counters["scored"] = benchmark::Counter(static_cast<double>(work.scored) / n);
  state.counters["offered"] = benchmark::Counter(static_cast<double>(work.offered) / n);
  state.counters["blocks"] = benchmark::Counter(static_cast<double>(work.blocks) / n);
}

#if BRENNOX_BENCH_HAVE_SQLITE
void BM_Fts5(benchmark::State& state) {
  const Bench& b = bench();
  const auto& queries =
      query_set(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  if (queries.empty()) return state.SkipWithError("no such queries");
  if (b.db == nullptr) return state.SkipWithError("no FTS5 table (BRENNOX_TERM_BENCH_NO_FTS5)");
  sqlite3_stmt* stmt = nullptr;
  // Prepared once, so parsing the SQL is not timed; the match expression is bound anew in each
  // iteration.
  sqlite3_prepare_v2(b.db, "SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rank LIMIT 10", -1, &stmt,
                     nullptr);
  std::vector<std::string> texts;
  for (const auto& q : queries) {
    std::string m;
    // Joins the words as "a OR b OR c" before the loop, so building the text is not timed.
    for (uint32_t w : q) m += (m.empty() ? "" : " OR ") + word(w);
    texts.push_back(m);
  }
  size_t i = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    const std::string& m = texts[i++ % texts.size()];
    // The text is bound without a copy, which works because texts is unchanged until the statement
    // is finalised.
    sqlite3_bind_text(stmt, 1, m.data(), static_cast<int>(m.size()), SQLITE_STATIC);
    while (sqlite3_step(stmt) == SQLITE_ROW) rows += sqlite3_column_int64(stmt, 0) >= 0;
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  benchmark::DoNotOptimize(rows);
}
#endif

// Args: query set (0 top10k, 1 common), words per query.
void query_args(benchmark::internal::Benchmark* b) {
  for (int64_t w = 1; w <= 4; ++w) b->Args({0, w});
  // Starts at two words, so single words are measured in the first set only.
  for (int64_t w = 2; w <= 4; ++w) b->Args({1, w});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK_TEMPLATE(BM_Ours, kPruned)->Name("TermQuery/Pruned")->Apply(query_args);
BENCHMARK_TEMPLATE(BM_Ours, kBlockWand)->Name("TermQuery/Wand")->Apply(query_args);
BENCHMARK_TEMPLATE(BM_Ours, kMaxScore)->Name("TermQuery/MaxScore")->Apply(query_args);
BENCHMARK_TEMPLATE(BM_Ours, kExhaustive)->Name("TermQuery/Exhaustive")->Apply(query_args);
#if BRENNOX_BENCH_HAVE_SQLITE
BENCHMARK(BM_Fts5)->Name("TermQuery/Fts5")->Apply(query_args);
#endif

}  // namespace
