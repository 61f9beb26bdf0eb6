// The query language of text search: turns a query string into a UserInputAst.
//
// The grammar knows nothing of fields or types; it only recognises the shape of the language.
// It is strict (the whole string must be read) and pure: any number of threads may parse at
// once.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "src/common/result.h"
#include "text_engine/query_grammar/user_input_ast.h"

namespace brennox::query_grammar {

// A query string that is not in the language. It carries nothing: the caller reports the
// whole query string.
struct SyntaxFailure {};

// Parentheses, "NOT" and "field:(" nest; a query nested deeper than this is refused. The
// grammar recurses once per level: the deepest queries take about 1 MB of stack in an
// optimised build.
inline constexpr int kMaxNesting = 1000;

// Parses a whole query string. A blank string gives an empty clause list. Text that is not
// well-formed UTF-8 is a syntax failure.
kovadb::Result<UserInputAst, SyntaxFailure> parse_user_input(std::string_view text);

// Reads one expression, with the blanks around it, from the start of `text`: the tree and
// the text left unread (a view into `text`), or nothing when no expression starts there.
// Unlike parse_user_input it need not read everything.
// Text that is not well-formed UTF-8 gives nothing.
std::optional<std::pair<UserInputAst, std::string_view>> ast(std::string_view text);

}  // namespace brennox::query_grammar
