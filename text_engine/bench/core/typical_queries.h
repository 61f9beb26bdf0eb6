// Typical text-search query strings, shared by the grammar and query parser benchmarks. Some
// name fields (title, year, tag, ...) that a schema may lack.
#pragma once

#include <string>
#include <vector>

namespace brennox::bench {

inline const std::vector<std::string>& typical_queries() {
  static const std::vector<std::string> queries = {
      "vector database",
      "approximate nearest neighbour search in high dimensions",
      "\"hybrid search\" ranking",
      "'reciprocal rank fusion'~2 bm25",
      "title:quantisation text:\"scalar quantisation\"",
      "year:[2019 TO 2024} AND rating:>=4",
      "(rust OR cpp) AND -java",
      "+embedded +database -server",
      "graph^2 index^0.5 NOT slow",
      "tag:IN [db search 'full text'] author:smith*",
  };
  return queries;
}

}  // namespace brennox::bench
