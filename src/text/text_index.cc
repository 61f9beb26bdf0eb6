#include "src/text/text_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "text_engine/core/collector/top_docs.h"
#include "text_engine/core/core/searcher.h"
#include "text_engine/core/directory/managed_directory.h"
#include "text_engine/core/directory/mmap_directory.h"
#include "text_engine/core/directory/ram_directory.h"
#include "text_engine/core/docset/docset.h"
#include "text_engine/core/error/error.h"
#include "text_engine/core/index/index.h"
#include "text_engine/core/index/index_meta.h"
#include "text_engine/core/index/inverted_index_reader.h"
#include "text_engine/core/indexer/index_writer.h"
#include "text_engine/core/query/query_parser.h"
#include "text_engine/core/reader/index_reader.h"
#include "text_engine/core/schema/document/compact_doc.h"
#include "text_engine/core/schema/field_type.h"
#include "text_engine/core/schema/schema.h"
#include "text_engine/core/schema/term.h"
#include "text_engine/core/tokenizer/pre_tokenized.h"
#include "text_engine/core/tokenizer/tokenizer.h"
#include "text_engine/query_grammar/grammar.h"
#include "text_engine/query_grammar/user_input_ast.h"

namespace kovadb::text {

namespace bschema = brennox::schema;
namespace bindex = brennox::index;
namespace bdir = brennox::directory;
namespace bqg = brennox::query_grammar;
using brennox::error::BrennoxError;

// The writer's budget unit: one buffer_mb is 1,000,000 bytes.
constexpr uint64_t kBytesPerBufferMb = 1'000'000;
// The largest query a search takes: longer ones, or ones of more leaf terms, are refused before
// any work (a query's cost grows with its terms; these bounds keep one search short).
constexpr size_t kMaxQueryBytes = size_t{1} << 20;
constexpr uint64_t kMaxQueryTerms = 4096;
// A rebuilt text stands in for a token that the "default" tokenizer dropped with a token of
// the length it drops (40 bytes or more), so that the positions after it stay where they were.
constexpr std::string_view kDroppedToken = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
static_assert(kDroppedToken.size() == 40);
// The longest text indexed_texts() rebuilds.
constexpr uint64_t kMaxRebuiltTextBytes = uint64_t{1} << 30;
// add_tokens() of a term list that does not decode.
constexpr std::string_view kBadTokensMessage = "the terms of a document do not decode";

// Field order: released index, then writer, then reader (see ~State).
struct TextIndex::State {
  std::optional<bindex::Index> index;
  std::unique_ptr<brennox::indexer::IndexWriter> writer;
  std::optional<brennox::reader::IndexReader> reader;
  bschema::Field id_field;
  bschema::Field text_field;
  uint64_t budget = 0;  // the writer's, in bytes

  ~State() {
    index.reset();
    writer.reset();
    reader.reset();
  }
};

namespace {

template <typename T>
Result<T, CoreError> from_engine(brennox::error::Result<T> r) {
  if (!r.has_value()) return unexpected(to_core_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

// Whether `c` is one of the code points that a standard trim of Unicode White_Space removes.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True when `text` is empty or made of White_Space code points only. Bytes that are not
// well-formed UTF-8 count as text, so such a query goes on to the parser.
bool is_blank(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    char32_t c;
    size_t len;
    if (b0 < 0x80) {
      c = b0;
      len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      c = b0 & 0x1F;
      len = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      c = b0 & 0x0F;
      len = 3;
    } else {
      // Four-byte sequences hold no White_Space code point.
      return false;
    }
    if (i + len > text.size()) return false;
    for (size_t j = 1; j < len; ++j) {
      const auto b = static_cast<unsigned char>(text[i + j]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    if (!is_white_space(c)) return false;
    i += len;
  }
  return true;
}

// A stored schema that is not the text schema: the message as it stands, kept as a schema error
// of the engine so that is_damage() can tell it.
CoreError other_schema(std::string message) {
  return CoreError::wrapping(BrennoxError::schema_error(message), message);
}

// An existing index must carry the adapter's two fields at their places: the adapter reads
// and writes fields 0 and 1 as "id" and "text".
Result<void, CoreError> check_stored_schema(const bschema::Schema& stored) {
  static constexpr std::string_view kNames[] = {"id", "text"};
  for (uint32_t i = 0; i < 2; ++i) {
    if (stored.num_fields() <= i) {
      return unexpected(other_schema(fmt::format(
          "The text index has another schema: it has no field {} (\"{}\")", i, kNames[i])));
    }
    const bschema::FieldEntry& entry = stored.get_field_entry(bschema::Field(i));
    if (entry.name() != kNames[i]) {
      return unexpected(other_schema(
          fmt::format("The text index has another schema: field {} is \"{}\", not \"{}\"", i,
                      entry.name(), kNames[i])));
    }
    if (entry.field_type().kind() != bschema::FieldTypeKind::kStr) {
      return unexpected(other_schema(fmt::format(
          "The text index has another schema: field \"{}\" is not a text field", kNames[i])));
    }
  }
  return {};
}

Result<uint64_t, CoreError> writer_budget(uint64_t buffer_mb) {
  if (buffer_mb > std::numeric_limits<uint64_t>::max() / kBytesPerBufferMb) {
    return unexpected(CoreError(fmt::format(
        "The text index buffer of {} MB is too large: its size in bytes does not fit in 64 bits",
        buffer_mb)));
  }
  return buffer_mb * kBytesPerBufferMb;
}

// Whether `name` is the name of a file that only a segment of an index has: 32 lowercase
// hexadecimal digits, then one of the segment components' extensions or ".<opstamp>.del".
bool is_segment_file_name(std::string_view name) {
  if (name.size() <= 33 || name[32] != '.') return false;
  for (const char c : name.substr(0, 32)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  const std::string_view rest = name.substr(33);
  static constexpr std::string_view kExtensions[] = {"idx",  "pos",       "term",      "store",
                                                     "fast", "fieldnorm", "store.temp"};
  if (std::find(std::begin(kExtensions), std::end(kExtensions), rest) != std::end(kExtensions)) {
    return true;
  }
  const size_t dot = rest.find('.');
  if (dot == 0 || dot == std::string_view::npos || rest.substr(dot) != ".del") return false;
  return std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(dot),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// A directory without "meta.json" gets a new index, unless it holds segment files: those are
// written only after the first "meta.json", so the index lost its meta file and would
// otherwise open empty. The name of the first such file in name order, if any.
Result<std::optional<std::string>, CoreError> segment_file_without_meta(
    const std::filesystem::path& path) {
  std::error_code ec;
  std::optional<std::string> found;
  for (auto it = std::filesystem::directory_iterator(path, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_segment_file_name(name) && (!found || name < *found)) found = name;
  }
  if (ec) {
    return unexpected(CoreError(IoError::from_errno(
        ec.value(), fmt::format("Failed to list the text index directory {}", path.string()))));
  }
  return found;
}

std::unique_ptr<bdir::Directory> wrapped(std::unique_ptr<bdir::Directory> directory,
                                         const DirectoryWrapper& wrap) {
  return wrap ? wrap(std::move(directory)) : std::move(directory);
}

// The error of a text index without a writer (a replacement that failed).
CoreError no_writer_error() {
  return CoreError("The text index has no writer: making a new one after a failed commit failed");
}

// A new index over `directory` with the text schema and the default settings.
brennox::error::Result<bindex::Index> create_index(std::unique_ptr<bdir::Directory> directory,
                                                   const bschema::Schema& schema) {
  KOVA_ASSIGN_OR_RETURN(bdir::ManagedDirectory managed,
                        bdir::ManagedDirectory::wrap(std::move(directory)));
  const bindex::IndexSettings settings;
  KOVA_TRY(bindex::save_new_metas(schema, settings, managed));
  bindex::IndexMeta metas;
  metas.index_settings = settings;
  metas.schema = schema;
  bindex::Index index =
      bindex::Index::open_from_metas(std::move(managed), metas, bindex::SegmentMetaTracker());
  index.set_tokenizers(brennox::tokenizer::TokenizerManager());
  index.set_fast_field_tokenizers(brennox::tokenizer::TokenizerManager());
  return index;
}

// A failure to open the files of an existing index as the store reports it: a file that
// meta.json names but that is missing, or whose footer does not decode (a cut tail), is damage
// of the index, as a file failing its checksum is. Other errors are returned as they are.
CoreError as_damage(CoreError error) {
  const BrennoxError* engine = error.source<BrennoxError>();
  if (engine == nullptr) return error;
  const auto* read = engine->get_if<brennox::error::ErrorKind::kOpenReadError>();
  if (read == nullptr) return error;
  namespace berr = brennox::error;
  if (const auto* missing = read->get_if<berr::OpenReadError::FileDoesNotExist>()) {
    return to_core_error(BrennoxError::data_corruption(berr::DataCorruption::for_file(
        missing->path, "the index lists this file, but it is missing")));
  }
  if (const auto* io = read->get_if<berr::OpenReadError::IoError>()) {
    const IoErrorKind kind = io->io_error->kind();
    if (kind == IoErrorKind::kInvalidData || kind == IoErrorKind::kUnexpectedEof) {
      return to_core_error(BrennoxError::data_corruption(
          berr::DataCorruption::for_file(io->filepath, io->io_error->message())));
    }
  }
  return error;
}

// The number of leaf terms of a query tree: a term, phrase, range, exists or match-all leaf
// counts one, a set one per element.
uint64_t leaf_terms(const bqg::UserInputAst& ast) {
  if (const auto* clause = ast.get_if<bqg::UserInputAst::Clause>()) {
    uint64_t n = 0;
    for (const bqg::UserInputAst::Item& item : clause->items) n += leaf_terms(item.ast);
    return n;
  }
  if (const auto* boost = ast.get_if<bqg::UserInputAst::Boost>()) return leaf_terms(*boost->inner);
  const bqg::UserInputLeaf& leaf = *std::get<bqg::UserInputAst::Leaf>(ast.node()).leaf;
  if (const auto* set = leaf.get_if<bqg::UserInputLeaf::Set>()) return set->elements.size();
  return 1;
}

// The query of `query` (at most kMaxQueryBytes long): the grammar's tree, refused beyond
// kMaxQueryTerms leaf terms before the parser resolves a word of it. Every error reads
// "Invalid query: ...".
Result<std::unique_ptr<brennox::query::Query>, CoreError> parse_text_query(
    const brennox::query::QueryParser& parser, std::string_view query) {
  auto tree = bqg::parse_user_input(query);
  auto refused = [](const brennox::query::QueryParserError& e) {
    return CoreError::wrapping(e, fmt::format("Invalid query: {}", e.display()));
  };
  if (!tree.has_value()) {
    return unexpected(refused(brennox::query::QueryParserError::syntax_error(query)));
  }
  const uint64_t terms = leaf_terms(*tree);
  if (terms > kMaxQueryTerms) {
    return unexpected(CoreError(
        fmt::format("Invalid query: the query has {} terms, more than the limit of {} terms", terms,
                    kMaxQueryTerms)));
  }
  auto parsed = parser.build_query(*std::move(tree));
  if (!parsed.has_value()) return unexpected(refused(parsed.error()));
  return std::move(parsed).value();
}

}  // namespace

CoreError to_core_error(const BrennoxError& error) {
  return CoreError::wrapping(error, error.display());
}

bschema::Schema TextIndex::create_schema() {
  bschema::SchemaBuilder builder;

  bschema::TextOptions id;
  id.indexing = bschema::TextFieldIndexing{bschema::IndexRecordOption::kBasic, true,
                                           bschema::TokenizerName("raw")};
  id.stored = true;
  builder.add_field(bschema::FieldEntry("id", bschema::FieldType::str(id)));

  bschema::TextOptions text;
  text.indexing = bschema::TextFieldIndexing{bschema::IndexRecordOption::kWithFreqsAndPositions,
                                             true, bschema::TokenizerName("default")};
  builder.add_field(bschema::FieldEntry("text", bschema::FieldType::str(text)));

  return std::move(builder).build();
}

TextIndex::TextIndex(std::unique_ptr<State> state) : state_(std::move(state)) {}
TextIndex::TextIndex(TextIndex&& other) noexcept = default;
TextIndex& TextIndex::operator=(TextIndex&& other) noexcept = default;
TextIndex::~TextIndex() = default;

bool TextIndex::directory_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool TextIndex::directory_holds_files(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return false;
  if (!std::filesystem::is_directory(status)) return true;
  const bool empty = std::filesystem::is_empty(path, ec);
  return !ec && !empty;
}

bool TextIndex::is_damage(const CoreError& error) {
  const BrennoxError* engine = error.source<BrennoxError>();
  if (engine == nullptr) return false;
  namespace berr = brennox::error;
  switch (engine->kind()) {
    case berr::ErrorKind::kDataCorruption:
    case berr::ErrorKind::kIncompatibleIndex:
    case berr::ErrorKind::kSchemaError:
    case berr::ErrorKind::kDeserializeError:
      return true;
    case berr::ErrorKind::kIoError: {
      const berr::SharedIoError& io = *engine->get_if<berr::ErrorKind::kIoError>();
      if (io == nullptr) return false;
      return io->kind() == IoErrorKind::kInvalidData || io->kind() == IoErrorKind::kUnexpectedEof;
    }
    default:
      return false;
  }
}

Result<TextIndex, CoreError> TextIndex::open_with_config(const std::filesystem::path& path,
                                                         uint64_t buffer_mb,
                                                         const DirectoryWrapper& wrap) {
  KOVA_ASSIGN_OR_RETURN(const uint64_t budget, writer_budget(buffer_mb));

  // create_directories creates with 0777 before the umask.
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    return unexpected(CoreError(IoError::from_errno(
        ec.value(), fmt::format("Failed to create the text index directory {}", path.string()))));
  }

  const bschema::Schema schema = create_schema();
  struct stat meta_stat;
  const bool has_meta = ::stat((path / "meta.json").c_str(), &meta_stat) == 0;

  auto mmap = bdir::MmapDirectory::open(path);
  if (!mmap.has_value()) return unexpected(to_core_error(BrennoxError(std::move(mmap).error())));
  std::unique_ptr<bdir::Directory> directory =
      wrapped(std::make_unique<bdir::MmapDirectory>(std::move(mmap).value()), wrap);

  std::optional<bindex::Index> index;
  if (has_meta) {
    KOVA_ASSIGN_OR_RETURN(bdir::ManagedDirectory managed,
                          from_engine(bdir::ManagedDirectory::wrap(std::move(directory))));
    bindex::SegmentMetaTracker tracker;
    KOVA_ASSIGN_OR_RETURN(bindex::IndexMeta metas,
                          from_engine(bindex::load_metas(managed, tracker)));
    KOVA_TRY(check_stored_schema(metas.schema));
    index.emplace(bindex::Index::open_from_metas(std::move(managed), metas, std::move(tracker)));
    index->set_tokenizers(brennox::tokenizer::TokenizerManager());
    index->set_fast_field_tokenizers(brennox::tokenizer::TokenizerManager());
    Result<TextIndex, CoreError> opened = assemble(std::move(*index), budget);
    if (!opened.has_value()) return unexpected(as_damage(std::move(opened).error()));
    return opened;
  } else {
    auto exists = directory->exists("meta.json");
    if (!exists.has_value()) {
      return unexpected(to_core_error(BrennoxError(std::move(exists).error())));
    }
    if (exists.value()) return unexpected(to_core_error(BrennoxError::index_already_exists()));
    KOVA_ASSIGN_OR_RETURN(const std::optional<std::string> segment_file,
                          segment_file_without_meta(path));
    if (segment_file) {
      return unexpected(
          to_core_error(BrennoxError::data_corruption(brennox::error::DataCorruption::for_file(
              "meta.json", fmt::format("the meta file is missing, but the directory holds the "
                                       "segment file {}",
                                       *segment_file)))));
    }
    KOVA_ASSIGN_OR_RETURN(bindex::Index created,
                          from_engine(create_index(std::move(directory), schema)));
    index.emplace(std::move(created));
  }
  return assemble(std::move(*index), budget);
}

Result<TextIndex, CoreError> TextIndex::open_in_memory_with_config(uint64_t buffer_mb,
                                                                   const DirectoryWrapper& wrap) {
  KOVA_ASSIGN_OR_RETURN(const uint64_t budget, writer_budget(buffer_mb));
  // Only a wrapped directory can fail the creation: a fresh one in memory holds nothing.
  KOVA_ASSIGN_OR_RETURN(
      bindex::Index created,
      from_engine(
          create_index(wrapped(std::make_unique<bdir::RamDirectory>(), wrap), create_schema())));
  return assemble(std::move(created), budget);
}

Result<TextIndex, CoreError> TextIndex::assemble(bindex::Index index, uint64_t budget) {
  auto state = std::make_unique<State>();
  // The schema just built always has both fields.
  const bschema::Schema schema = create_schema();
  auto id_field = schema.get_field("id");
  KOVA_CHECK(id_field.has_value(), "id field exists");
  auto text_field = schema.get_field("text");
  KOVA_CHECK(text_field.has_value(), "text field exists");
  state->id_field = id_field.value();
  state->text_field = text_field.value();
  state->budget = budget;

  KOVA_ASSIGN_OR_RETURN(brennox::indexer::IndexWriter writer, from_engine(index.writer(budget)));
  state->writer = std::make_unique<brennox::indexer::IndexWriter>(std::move(writer));
  auto reader = index.reader_builder()
                    .reload_policy(brennox::reader::ReloadPolicy::kOnCommitWithDelay)
                    .try_into();
  if (!reader.has_value()) return unexpected(to_core_error(reader.error()));
  state->reader.emplace(std::move(reader).value());
  state->index.emplace(std::move(index));
  return TextIndex(std::move(state));
}

Result<void, CoreError> TextIndex::add_document(std::string_view id, std::string_view text) {
  bschema::document::CompactDoc doc;
  auto added = doc.add_text(state_->id_field.field_id(), id);
  if (added.has_value()) added = doc.add_text(state_->text_field.field_id(), text);
  if (!added.has_value()) return unexpected(CoreError(added.error()));
  if (state_->writer == nullptr) return unexpected(no_writer_error());
  KOVA_TRY(from_engine(state_->writer->add_document(std::move(doc))));
  return {};
}

namespace {

void append_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::optional<uint32_t> take_u32(std::string_view& in) {
  if (in.size() < 4) return std::nullopt;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(in[i])} << (8 * i);
  in.remove_prefix(4);
  return v;
}

// The tokens of the form add_tokens() takes; nothing when it does not decode.
std::optional<std::vector<brennox::tokenizer::Token>> decode_tokens(std::string_view in) {
  const std::optional<uint32_t> count = take_u32(in);
  if (!count.has_value() || *count > in.size() / 8) return std::nullopt;
  std::vector<brennox::tokenizer::Token> tokens(*count);
  for (brennox::tokenizer::Token& token : tokens) {
    const std::optional<uint32_t> position = take_u32(in);
    const std::optional<uint32_t> length = take_u32(in);
    if (!position.has_value() || !length.has_value() || *length > in.size()) return std::nullopt;
    token.position = *position;
    token.offset_from = 0;
    token.offset_to = 0;
    token.position_length = 1;
    token.text.assign(in.substr(0, *length));
    in.remove_prefix(*length);
  }
  if (!in.empty()) return std::nullopt;
  return tokens;
}

}  // namespace

Result<void, CoreError> TextIndex::add_tokens(std::string_view id, std::string_view tokens) {
  std::optional<std::vector<brennox::tokenizer::Token>> decoded = decode_tokens(tokens);
  if (!decoded.has_value()) return unexpected(CoreError(std::string(kBadTokensMessage)));
  const bschema::document::OwnedValue value(
      brennox::tokenizer::PreTokenizedString{.text = {}, .tokens = std::move(*decoded)});
  bschema::document::CompactDoc doc;
  auto added = doc.add_text(state_->id_field.field_id(), id);
  if (added.has_value()) {
    added = doc.push_field_value(state_->text_field.field_id(), bschema::document::Value(value));
  }
  if (!added.has_value()) return unexpected(CoreError(added.error()));
  if (state_->writer == nullptr) return unexpected(no_writer_error());
  KOVA_TRY(from_engine(state_->writer->add_document(std::move(doc))));
  return {};
}

void TextIndex::delete_document(std::string_view id) {
  if (state_->writer == nullptr) return;
  (void)state_->writer->delete_by_term(
      bschema::Term::with_bytes_and_field_and_payload(bschema::Type::kStr, state_->id_field, id));
}

Result<void, CoreError> TextIndex::commit() {
  if (state_->writer == nullptr) return unexpected(no_writer_error());
  KOVA_TRY(from_engine(state_->writer->commit()));
  return from_engine(state_->reader->reload());
}

Result<void, CoreError> TextIndex::replace_writer() {
  // The old writer gives up the writer lock first: the new one takes it.
  state_->writer.reset();
  KOVA_ASSIGN_OR_RETURN(brennox::indexer::IndexWriter writer,
                        from_engine(state_->index->writer(state_->budget)));
  state_->writer = std::make_unique<brennox::indexer::IndexWriter>(std::move(writer));
  return {};
}

bool TextIndex::writer_failed() const {
  return state_->writer != nullptr && state_->writer->is_killed();
}

Result<TextHits, CoreError> TextIndex::search(std::string_view query, uint64_t k) const {
  TextHits hits;
  if (query.size() > kMaxQueryBytes) {
    return unexpected(CoreError(fmt::format(
        "Invalid query: the query is {} bytes long, more than the limit of {} bytes (1 MiB)",
        query.size(), kMaxQueryBytes)));
  }
  if (is_blank(query) || k == 0) return hits;

  // One snapshot for the whole call.
  const brennox::core::Searcher searcher = state_->reader->searcher();
  const brennox::query::QueryParser parser = brennox::query::QueryParser::for_index(
      state_->index->schema(), {state_->text_field}, state_->index->tokenizers());
  auto parsed = parse_text_query(parser, query);
  if (!parsed.has_value()) return unexpected(std::move(parsed).error());

  // The collector reserves room for twice its limit; no search returns more hits than the
  // searcher has documents.
  uint64_t num_docs = 0;
  for (const bindex::SegmentReader& segment : searcher.segment_readers()) {
    num_docs += segment.max_doc();
  }
  const uint64_t limit = std::min(k, std::max<uint64_t>(num_docs, 1));
  KOVA_ASSIGN_OR_RETURN(
      brennox::collector::TopDocsFruit top,
      from_engine(searcher.search(
          *parsed.value(), brennox::collector::TopDocs::with_limit(static_cast<size_t>(limit)))));

  // Every document of the index holds its record id: a hit whose id cannot be read is damage,
  // reported rather than left out. The document store's readers are memory maps, so a failed
  // read is bytes that do not decode, whatever kind of error the store gave it.
  const auto damaged = [](const brennox::common::DocAddress& address, std::string_view what) {
    return unexpected(
        to_core_error(BrennoxError::data_corruption(brennox::error::DataCorruption::comment_only(
            fmt::format("the stored document {} of segment {} {}", address.doc_id,
                        address.segment_ord, what)))));
  };
  hits.reserve(top.size());
  for (const auto& [score, address] : top) {
    auto doc = searcher.doc(address);
    if (!doc.has_value()) {
      if (doc.error().kind() == brennox::error::ErrorKind::kDataCorruption) {
        return unexpected(to_core_error(doc.error()));
      }
      return damaged(address, fmt::format("cannot be read: {}", doc.error().display()));
    }
    const auto value = doc.value().get_first(state_->id_field.field_id());
    const std::optional<std::string_view> id =
        value.has_value() ? value->as_str() : std::optional<std::string_view>();
    if (!id.has_value()) return damaged(address, "holds no record id");
    hits.emplace_back(std::string(*id), score);
  }
  return hits;
}

namespace {

// The length of the text that rebuild_text() makes of `occurrences` (sorted by position).
template <typename TermOf>
uint64_t rebuilt_bytes(const std::vector<std::pair<uint32_t, uint32_t>>& occurrences,
                       const TermOf& term_of) {
  uint64_t bytes = 0;
  uint32_t next = 0;  // the position the next word of the text takes
  for (const auto& [position, term] : occurrences) {
    if (position < next) continue;  // a second term at one position has no place in a text
    bytes += uint64_t{position - next} * (kDroppedToken.size() + 1) + term_of(term).size() + 1;
    next = position + 1;
  }
  return bytes == 0 ? 0 : bytes - 1;
}

// The text whose tokens are the terms of `occurrences`, (position, term number) pairs sorted
// by position, at those positions: the terms one space apart, with kDroppedToken at each
// position that holds none.
template <typename TermOf>
std::string rebuild_text(const std::vector<std::pair<uint32_t, uint32_t>>& occurrences,
                         const TermOf& term_of) {
  std::string text;
  text.reserve(static_cast<size_t>(rebuilt_bytes(occurrences, term_of)));
  uint32_t next = 0;
  for (const auto& [position, term] : occurrences) {
    if (position < next) continue;
    for (; next < position; ++next) {
      text.append(kDroppedToken);
      text.push_back(' ');
    }
    text.append(term_of(term));
    text.push_back(' ');
    next = position + 1;
  }
  if (!text.empty()) text.pop_back();
  return text;
}

// Whether the text rebuild_text() makes of `occurrences` surely indexes to them again without
// analysing it: one term per position, each a run of 1 to 39 ASCII lower-case letters and
// digits, which the tokenizer keeps as it is.
template <typename TermOf>
bool rebuilds_exactly(const std::vector<std::pair<uint32_t, uint32_t>>& occurrences,
                      const TermOf& term_of) {
  for (size_t i = 0; i < occurrences.size(); ++i) {
    if (i > 0 && occurrences[i].first == occurrences[i - 1].first) return false;
    const std::string_view term = term_of(occurrences[i].second);
    if (term.empty() || term.size() >= kDroppedToken.size()) return false;
    for (const char c : term) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
  }
  return true;
}

// The (position, term) pairs that `analyzer` makes of `text`, sorted.
std::vector<std::pair<uint32_t, std::string>> analyzed_terms(
    brennox::tokenizer::TextAnalyzer& analyzer, std::string_view text) {
  std::vector<std::pair<uint32_t, std::string>> out;
  brennox::tokenizer::BoxTokenStream stream = analyzer.token_stream(text);
  while (stream->advance()) {
    const brennox::tokenizer::Token& token = stream->token();
    out.emplace_back(static_cast<uint32_t>(token.position), token.text);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The terms of `occurrences` (sorted by position, then term) in the form add_tokens() takes.
template <typename TermOf>
std::string encode_tokens(const std::vector<std::pair<uint32_t, uint32_t>>& occurrences,
                          const TermOf& term_of) {
  std::string out;
  append_u32(out, static_cast<uint32_t>(occurrences.size()));
  for (const auto& [position, term] : occurrences) {
    const std::string_view text = term_of(term);
    append_u32(out, position);
    append_u32(out, static_cast<uint32_t>(text.size()));
    out.append(text);
  }
  return out;
}

}  // namespace

Result<std::vector<TextIndex::IndexedText>, CoreError> TextIndex::indexed_texts() const {
  const brennox::core::Searcher searcher = state_->reader->searcher();
  const auto damaged = [](uint32_t segment, std::string_view what) {
    return unexpected(
        to_core_error(BrennoxError::data_corruption(brennox::error::DataCorruption::comment_only(
            fmt::format("segment {} of the text index {}", segment, what)))));
  };
  std::vector<IndexedText> out;
  std::optional<brennox::tokenizer::TextAnalyzer> analyzer =
      state_->index->tokenizers().get("default");
  KOVA_CHECK(analyzer.has_value(), "the default tokenizer is registered");
  const std::vector<bindex::SegmentReader>& segments = searcher.segment_readers();
  for (uint32_t ord = 0; ord < segments.size(); ++ord) {
    const bindex::SegmentReader& segment = segments[ord];
    // Per document, where each of its terms stands; terms by number in dictionary order.
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> occurrences(segment.max_doc());
    std::vector<std::string> terms;
    KOVA_ASSIGN_OR_RETURN(std::shared_ptr<const bindex::InvertedIndexReader> inverted,
                          from_engine(segment.inverted_index(state_->text_field)));
    KOVA_ASSIGN_OR_RETURN(brennox::termdict::TermStreamer stream, inverted->termdict().stream());
    std::vector<uint32_t> positions;
    while (true) {
      KOVA_ASSIGN_OR_RETURN(const bool more, stream.advance());
      if (!more) break;
      const auto key = stream.key();
      const auto term = static_cast<uint32_t>(terms.size());
      terms.emplace_back(reinterpret_cast<const char*>(key.data()), key.size());
      KOVA_ASSIGN_OR_RETURN(
          brennox::postings::SegmentPostings postings,
          from_engine(inverted->read_postings_from_terminfo(
              stream.value(), bschema::IndexRecordOption::kWithFreqsAndPositions)));
      for (uint32_t doc = postings.doc(); doc != brennox::docset::TERMINATED;
           doc = postings.advance()) {
        if (doc >= occurrences.size()) return damaged(ord, "lists a document it does not hold");
        if (segment.is_deleted(doc)) continue;
        positions.clear();
        postings.append_positions_with_offset(0, positions);
        for (const uint32_t position : positions) occurrences[doc].emplace_back(position, term);
      }
      if (postings.corrupted()) return damaged(ord, "has postings that cannot be read");
    }
    for (uint32_t doc = 0; doc < segment.max_doc(); ++doc) {
      if (segment.is_deleted(doc)) continue;
      auto stored = searcher.doc(brennox::common::DocAddress{ord, doc});
      if (!stored.has_value()) return unexpected(to_core_error(stored.error()));
      const auto value = stored.value().get_first(state_->id_field.field_id());
      const std::optional<std::string_view> id =
          value.has_value() ? value->as_str() : std::optional<std::string_view>();
      if (!id.has_value())
        return damaged(ord, fmt::format("has document {} without a record id", doc));
      std::vector<std::pair<uint32_t, uint32_t>>& found = occurrences[doc];
      std::sort(found.begin(), found.end());
      const auto term_of = [&](uint32_t term) -> std::string_view { return terms[term]; };
      const uint64_t bytes = rebuilt_bytes(found, term_of);
      if (bytes > kMaxRebuiltTextBytes) {
        return damaged(ord, fmt::format("has a document whose text would take {} bytes, more "
                                        "than the {} that are rebuilt",
                                        bytes, kMaxRebuiltTextBytes));
      }
      IndexedText document{std::string(*id), rebuild_text(found, term_of), {}};
      // Lower-casing is not idempotent under the tokenizer: a rebuilt text may split a term
      // or drop it for its length. The document then brings its terms as they stand.
      if (!rebuilds_exactly(found, term_of)) {
        const std::vector<std::pair<uint32_t, std::string>> again =
            analyzed_terms(*analyzer, document.text);
        const bool same = std::equal(
            found.begin(), found.end(), again.begin(), again.end(),
            [&](const std::pair<uint32_t, uint32_t>& a, const std::pair<uint32_t, std::string>& b) {
              return a.first == b.first && term_of(a.second) == b.second;
            });
        if (!same) document.tokens = encode_tokens(found, term_of);
      }
      out.push_back(std::move(document));
      std::vector<std::pair<uint32_t, uint32_t>>().swap(found);
    }
  }
  return out;
}

std::string TextIndex::indexed_form(std::string_view text) const {
  std::optional<brennox::tokenizer::TextAnalyzer> analyzer =
      state_->index->tokenizers().get("default");
  KOVA_CHECK(analyzer.has_value(), "the default tokenizer is registered");
  std::vector<std::string> terms;
  std::vector<std::pair<uint32_t, uint32_t>> occurrences;
  brennox::tokenizer::BoxTokenStream stream = analyzer->token_stream(text);
  while (stream->advance()) {
    const brennox::tokenizer::Token& token = stream->token();
    occurrences.emplace_back(static_cast<uint32_t>(token.position),
                             static_cast<uint32_t>(terms.size()));
    terms.push_back(token.text);
  }
  std::sort(occurrences.begin(), occurrences.end());
  return rebuild_text(occurrences, [&](uint32_t term) -> std::string_view { return terms[term]; });
}

}  // namespace kovadb::text
