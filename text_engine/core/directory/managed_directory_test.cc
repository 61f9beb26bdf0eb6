/*
 * Checks the managed directory against the raw contents of the directory it wraps. In tests with a
 * FaultDirectory, `inner` and the clone given to the managed directory share files and counters:
 * writing through `inner` plants files the managed set has not seen, and reading through it shows
 * footers and the saved list as stored. The counters then tell how many saves, syncs and deletions
 * an operation cost. The last test feeds cut and bit-flipped files to the readers and accepts an
 * error or slices within bounds.
 */
#include "text_engine/core/directory/managed_directory.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "src/testing/temp_dir.h"
#include "text_engine/core/directory/composite_file.h"
#include "text_engine/core/directory/directory_test_util.h"
#include "text_engine/core/directory/footer.h"
#include "text_engine/core/directory/mmap_directory.h"
#include "text_engine/core/directory/ram_directory.h"
#include "text_engine/testing/fault_directory.h"

namespace brennox::directory {
namespace {

using common::as_bytes;
using error::BrennoxError;
using error::ErrorKind;
using testing::bytes_of;
using testing::text_of;

using ::brennox::testing::FaultDirectory;
using ::brennox::testing::Faults;

// Wraps a clone, so the caller keeps `inner` for planting files, setting faults and reading
// counters while the managed directory is in use.
ManagedDirectory wrap(const FaultDirectory& inner) {
  auto managed = ManagedDirectory::wrap(inner.box_clone());
  EXPECT_TRUE(managed) << managed.error().display();
  return std::move(managed).value();
}

// The handle has to be terminated for the file to be complete with its footer. A failed ASSERT
// here leaves this helper only; the calling test runs on.
void write_file(const Directory& dir, const Path& path, std::string_view body) {
  auto handle = dir.open_write(path);
  ASSERT_TRUE(handle) << handle.error().display();
  ASSERT_TRUE((*handle)->write_all(as_bytes(body)));
  ASSERT_TRUE(common::terminate(std::move(*handle)));
}

// Uses atomic_read, which leaves the footer in place, so sizes and bytes are those of the stored
// file. An error comes back as text in angle brackets and shows up in the failed comparison.
std::string read_whole(const Directory& dir, const Path& path) {
  auto bytes = dir.atomic_read(path);
  if (!bytes) return "<" + bytes.error().display() + ">";
  return std::string(bytes->begin(), bytes->end());
}

// The managed set has no fixed order, so tests compare sorted sets. Repeated paths collapse here
// and would go unnoticed.
std::set<std::string> sorted(const std::vector<Path>& paths) {
  std::set<std::string> out;
  for (const Path& p : paths) out.insert(p.native());
  return out;
}

// A body with a hand-made footer of the given format version (and CRC), without a name as
// earlier builds wrote it.
std::string with_footer(std::string_view body, uint32_t format_version, uint32_t crc = 0) {
  // The default CRC of 0 does not match a body such as "xy", so such a file suits reads that look
  // at the footer alone; a test of checked reads must pass the real CRC.
  std::string json = Footer{Version{0, 25, 0, format_version}, crc, std::nullopt}.to_json();
  std::string out = std::string(body) + json;
  // The file ends in eight bytes, the length of the JSON and then the magic number, which lets a
  // reader find the footer from the end. They are copied in the machine's own byte order.
  uint32_t trailer[2] = {static_cast<uint32_t>(json.size()), Footer::kMagic};
  out.append(reinterpret_cast<const char*>(trailer), 8);
  return out;
}

TEST(ManagedDirectoryTest, FooteredFilesReadBackTheirBody) {
  FaultDirectory inner;
  ManagedDirectory dir = wrap(inner);
  write_file(dir, "a.idx", "abc");
  write_file(dir, "empty.idx", "");
  // Three full write buffers and 17 bytes more, so the body passes through several flushes and
  // ends in a partly filled buffer.
  const std::string big(3 * WriteHandle::kBufferBytes + 17, 'q');
  write_file(dir, "big.idx", big);

  // The footers name the files.
  const std::string whole = read_whole(dir, "a.idx");
  // 3 bytes of body and 108 of footer: 85 for a nameless footer of an empty body, 10 for the name
  // field without its text, 5 for "a.idx", and 8 because the CRC of "abc" has nine digits where
  // that of an empty body is 0.
  ASSERT_EQ(whole.size(), 111u);
  EXPECT_EQ(whole.substr(0, 3), "abc");
  // With no body and a CRC of 0 this is 85 + 10 + 9, the last for the letters of "empty.idx".
  EXPECT_EQ(read_whole(dir, "empty.idx").size(), 104u);
  EXPECT_EQ(text_of(dir.open_read("a.idx").value()), "abc");
  EXPECT_EQ(dir.open_read("empty.idx")->len(), 0u);
  EXPECT_EQ(text_of(dir.open_read("big.idx").value()), big);
  // Read through `inner`, which leaves the footer on, so that the stored CRC can be compared with
  // one computed over the whole body.
  auto footer = Footer::read_from_end(inner.open_read("big.idx").value());
  EXPECT_EQ(footer->first.crc, kovadb::crc32(as_bytes(big)));
  auto handle = dir.get_file_handle("a.idx");
  ASSERT_TRUE(handle);
  EXPECT_EQ((*handle)->len(), 3u);
  EXPECT_EQ(common::as_string_view((*handle)->read_bytes(0, 3)->as_slice()), "abc");
}

TEST(ManagedDirectoryTest, CheckedReadsRefuseDamagedAndMisplacedFilesOncePerSet) {
  FaultDirectory inner;
  ManagedDirectory writer = wrap(inner);
  write_file(writer, "a.idx", "alpha");
  write_file(writer, "b.idx", "bravo");
  // As an earlier build wrote it: no name in the footer.
  ASSERT_TRUE(
      inner.atomic_write("old.idx", as_bytes(with_footer("xy", 7, kovadb::crc32("xy", 2)))));
  std::string a = read_whole(inner, "a.idx");
  // Turns the 'l' of "alpha" (6C) into 'h' (68). The length and the footer stay as they were, so
  // the CRC alone can reveal the change.
  a[1] ^= 0x04;
  ASSERT_TRUE(inner.atomic_write("a.idx", as_bytes(a)));
  // A byte-for-byte copy under another name: its CRC is right, so only the name in the footer
  // gives it away.
  ASSERT_TRUE(inner.atomic_write("c.idx", as_bytes(read_whole(inner, "b.idx"))));

  // The set that wrote a file took its CRC from the bytes written and reads it no more.
  EXPECT_TRUE(writer.open_read_checked("a.idx"));

  // A second wrap has its own marks, so files written through `writer` are unchecked here.
  ManagedDirectory reader = wrap(inner);
  const std::pair<const char*, const char*> refused[] = {
      {"a.idx", "The checksum of the file's 5 bytes is "},
      {"c.idx", R"(The file was written as "b.idx")"},
  };
  for (const auto& [name, description] : refused) {
    auto r = reader.open_read_checked(name);
    ASSERT_FALSE(r) << name;
    const auto* corrupt = r.error().get_if<ErrorKind::kDataCorruption>();
    ASSERT_NE(corrupt, nullptr) << name << ": " << r.error().display();
    EXPECT_EQ(corrupt->filepath, Path(name));
    EXPECT_TRUE(corrupt->description.starts_with(description)) << corrupt->description;
    // Plain reads still check the footer only.
    EXPECT_TRUE(reader.open_read(name)) << name;
  }
  EXPECT_EQ(text_of(reader.open_read_checked("b.idx").value()), "bravo");
  EXPECT_EQ(text_of(reader.open_read_checked("old.idx").value()), "xy");
  // A missing file is reported as an open error and not as corruption.
  auto missing = reader.open_read_checked("none.idx");
  ASSERT_FALSE(missing);
  ASSERT_EQ(missing.error().kind(), ErrorKind::kOpenReadError);

  // Once checked, a file is not read again by this set; a new set checks it anew, and so does
  // this one after the file is deleted and written again.
  std::string b = read_whole(inner, "b.idx");
  // Changes "bravo" to "cravo" in the stored bytes. Writing them through `inner` goes past the
  // managed directory, so the mark that `reader` set for b.idx stays.
  b[0] ^= 0x01;
  ASSERT_TRUE(inner.atomic_write("b.idx", as_bytes(b)));
  EXPECT_TRUE(reader.open_read_checked("b.idx"));
  EXPECT_FALSE(wrap(inner).open_read_checked("b.idx"));
  // Deleting through `reader` clears its mark. The same damaged bytes are then put back through
  // `inner`, which sets no mark, so the next checked read has to look at the body and refuses it.
  ASSERT_TRUE(reader.delete_file("b.idx"));
  ASSERT_TRUE(inner.atomic_write("b.idx", as_bytes(b)));
  EXPECT_FALSE(reader.open_read_checked("b.idx"));
}

TEST(ManagedDirectoryTest, FilesOnDiskSurviveReopening) {
  kovadb::testing::TempDir tmp;
  {
    // The inner block destroys the first directory, so what the second one knows must come from
    // the files on disk.
    ManagedDirectory dir = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(
                                                      MmapDirectory::open(tmp.path()).value()))
                               .value();
    write_file(dir, "a.idx", "abc");
    ASSERT_TRUE(dir.atomic_write(META_FILEPATH, as_bytes("{}")));
  }
  EXPECT_EQ(std::filesystem::file_size(tmp.path() / "a.idx"), 111u);
  ManagedDirectory dir = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(
                                                    MmapDirectory::open(tmp.path()).value()))
                             .value();
  // meta.json is listed because atomic_write registers its path as well, though it adds no footer.
  EXPECT_EQ(sorted(dir.managed_paths()), (std::set<std::string>{"a.idx", "meta.json"}));
  EXPECT_EQ(text_of(dir.open_read("a.idx").value()), "abc");
  // With only meta.json named as living, a.idx is dead, although an earlier object created it.
  auto r = dir.garbage_collect([] { return std::vector<Path>{"meta.json"}; });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "a.idx"));
  // The meta lock was released.
  EXPECT_TRUE(dir.acquire_lock(Lock{META_LOCK.path, false}));
}

TEST(ManagedDirectoryTest, OpenReadRefusesBadFootersAndFormats) {
  FaultDirectory inner;
  ManagedDirectory dir = wrap(inner);
  // Planted through `inner` to get a file without a footer. At 14 bytes it is long enough for the
  // eight-byte trailer, so the error concerns the magic number and not the length.
  ASSERT_TRUE(inner.atomic_write("plain.bin", as_bytes("no footer here")));
  // Versions 4 to 7 are readable; 3 and 8 lie just outside at either end.
  for (uint32_t v : {3u, 4u, 5u, 6u, 7u, 8u}) {
    ASSERT_TRUE(inner.atomic_write(fmt::format("v{}.idx", v), as_bytes(with_footer("xy", v))));
  }

  auto missing = dir.open_read("none.idx");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<OpenReadError::FileDoesNotExist>());

  auto plain = dir.open_read("plain.bin");
  ASSERT_FALSE(plain);
  const auto* io = plain.error().get_if<OpenReadError::IoError>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->filepath, "plain.bin");
  EXPECT_TRUE(io->io_error->message().starts_with("Footer magic byte mismatch."));
  EXPECT_FALSE(dir.get_file_handle("plain.bin"));

  // These files carry a CRC of 0, which is wrong for "xy"; they open all the same because
  // open_read does not look at the body.
  for (uint32_t v : {4u, 5u, 6u, 7u}) {
    auto body = dir.open_read(fmt::format("v{}.idx", v));
    ASSERT_TRUE(body) << v;
    EXPECT_EQ(text_of(*body), "xy");
  }
  for (uint32_t v : {3u, 8u}) {
    auto r = dir.open_read(fmt::format("v{}.idx", v));
    ASSERT_FALSE(r) << v;
    const auto* incompatible = r.error().get_if<OpenReadError::IncompatibleIndex>();
    ASSERT_NE(incompatible, nullptr);
    const auto* mismatch =
        incompatible->incompatibility.get_if<error::Incompatibility::IndexFormatMismatch>();
    ASSERT_NE(mismatch, nullptr);
    EXPECT_EQ(mismatch->library_version, VERSION);
    EXPECT_EQ(mismatch->index_version.index_format_version, v);
    // Converted from an open error, the mismatch keeps the kind kOpenReadError and its details
    // appear in the text.
    BrennoxError converted = r.error();
    EXPECT_EQ(converted.kind(), ErrorKind::kOpenReadError);
    EXPECT_TRUE(converted.display().find(
                    fmt::format("IncompatibleIndex(Library version: 7, index version: {}.", v)) !=
                std::string::npos)
        << converted.display();
  }
}

TEST(ManagedDirectoryTest, RegistersWrittenFilesButNotDotFiles) {
  FaultDirectory inner;
  ManagedDirectory dir = wrap(inner);
  Faults& probe = inner.faults();
  // Wrapping an empty directory only looks for the list; it writes nothing until a file is
  // registered.
  EXPECT_EQ(probe.atomic_writes, 0);
  EXPECT_FALSE(inner.exists(MANAGED_FILEPATH).value());

  write_file(dir, "a.idx", "1");
  EXPECT_EQ(read_whole(inner, MANAGED_FILEPATH), "[\"a.idx\"]\n");
  EXPECT_EQ(probe.syncs, 1);
  write_file(dir, "b.idx", "2");
  EXPECT_EQ(probe.syncs, 1);
  const std::string two = read_whole(inner, MANAGED_FILEPATH);
  // The list follows the order of a hash map, so both arrangements are right.
  EXPECT_TRUE(two == "[\"a.idx\",\"b.idx\"]\n" || two == "[\"b.idx\",\"a.idx\"]\n") << two;

  // A second open of one path registers nothing new and the directory refuses it.
  const int saves = probe.atomic_writes;
  // The path is already in the set, so nothing is saved; the refusal comes from the wrapped
  // directory, where the file exists.
  auto twice = dir.open_write("a.idx");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is<OpenWriteError::FileAlreadyExists>());
  EXPECT_EQ(probe.atomic_writes, saves);

  // Lock files and other dot files are footered (with their name) but never managed.
  const std::string before = read_whole(inner, MANAGED_FILEPATH);
  write_file(dir, INDEX_WRITER_LOCK.path, "");
  // The body is empty, so the size is that of the footer: 85 bytes, the name field, and the
  // letters of the path.
  EXPECT_EQ(read_whole(inner, INDEX_WRITER_LOCK.path).size(),
            85u + std::string(R"(,"file":"")").size() + INDEX_WRITER_LOCK.path.native().size());
  {
    auto held = dir.acquire_lock(META_LOCK);
    ASSERT_TRUE(held);
  }
  EXPECT_EQ(read_whole(inner, MANAGED_FILEPATH), before);

  // atomic_write registers without a footer.
  ASSERT_TRUE(dir.atomic_write(META_FILEPATH, as_bytes("{}")));
  // The two bytes come back without a footer after them.
  EXPECT_EQ(read_whole(dir, META_FILEPATH), "{}");
  EXPECT_TRUE(sorted(dir.managed_paths()).contains("meta.json"));

  // Copies share one set.
  auto copy = dir.box_clone();
  // Written through the copy and then looked up in the original, which shows that both use one
  // set.
  write_file(*copy, "c.idx", "3");
  EXPECT_TRUE(sorted(dir.managed_paths()).contains("c.idx"));
  EXPECT_NE(dir.debug_string().find("ManagedDirectory { directory: FaultDirectory, "
                                    "meta_informations: MetaInformation { managed_paths: {"),
            std::string::npos)
      << dir.debug_string();
}

TEST(ManagedDirectoryTest, RegistersSeveralFilesWithOneSave) {
  FaultDirectory inner;
  ManagedDirectory dir = wrap(inner);
  Faults& probe = inner.faults();
  // Four names give two entries: ".hidden" begins with a period and the second "a.idx" is already
  // there. The whole call costs one save.
  ASSERT_TRUE(dir.register_files_as_managed({"a.pos", "a.idx", ".hidden", "a.idx"}));
  EXPECT_EQ(probe.atomic_writes, 1);
  EXPECT_EQ(probe.syncs, 1);  // the first managed files created ".managed.json"
  EXPECT_EQ(sorted(dir.managed_paths()), (std::set<std::string>{"a.idx", "a.pos"}));

  // Files already registered cost no save, neither when written nor registered again.
  write_file(dir, "a.idx", "1");
  ASSERT_TRUE(dir.register_files_as_managed({"a.pos", ".hidden"}));
  EXPECT_EQ(probe.atomic_writes, 1);
  // One new name is enough for another save, but the set was not empty before, so the directory is
  // not synced again.
  ASSERT_TRUE(dir.register_files_as_managed({"a.pos", "b.idx"}));
  EXPECT_EQ(probe.atomic_writes, 2);
  EXPECT_EQ(probe.syncs, 1);

  // A registered file that was never written is forgotten by the collection.
  auto collected = dir.garbage_collect([] { return std::vector<Path>{"a.idx"}; });
  ASSERT_TRUE(collected);
  EXPECT_EQ(sorted(dir.managed_paths()), (std::set<std::string>{"a.idx"}));
  EXPECT_EQ(read_whole(inner, MANAGED_FILEPATH), "[\"a.idx\"]\n");
}

TEST(ManagedDirectoryTest, WrapReadsTheManagedSet) {
  struct Case {
    std::string content;
    std::set<std::string> paths;
  };
  // An empty list, loose whitespace with a repeated path, and a list with one invalid byte. In the
  // last, FF becomes EF BF BD while the valid accented letter in the same file is kept.
  const Case good[] = {
      {"[]\n", {}},
      {" [\"a.idx\" , \"a.idx\",\"b/c.pos\"]\r\n\t", {"a.idx", "b/c.pos"}},
      {"[\"caf\xC3\xA9\",\"x\xFFy\"]", {"caf\xC3\xA9", "x\xEF\xBF\xBDy"}},
  };
  for (const Case& c : good) {
    RamDirectory ram;
    ASSERT_TRUE(ram.atomic_write(MANAGED_FILEPATH, as_bytes(c.content)));
    auto managed = ManagedDirectory::wrap(ram.box_clone());
    ASSERT_TRUE(managed) << c.content << ": " << managed.error().display();
    EXPECT_EQ(sorted(managed->managed_paths()), c.paths) << c.content;
  }
  // Empty text, an unclosed array, a number in place of a path, an object, text after the array,
  // and a broken literal. Wrapping must fail for each of them and not start with an empty set.
  const char* bad[] = {"", "[\"a\"", "[1]", "{}", "[\"a\"] x", "nul"};
  for (const char* content : bad) {
    RamDirectory ram;
    ASSERT_TRUE(ram.atomic_write(MANAGED_FILEPATH, as_bytes(content)));
    auto managed = ManagedDirectory::wrap(ram.box_clone());
    ASSERT_FALSE(managed) << content;
    const error::DataCorruption* corruption = managed.error().get_if<ErrorKind::kDataCorruption>();
    ASSERT_NE(corruption, nullptr) << content;
    EXPECT_EQ(corruption->filepath, std::optional<Path>(MANAGED_FILEPATH));
    EXPECT_TRUE(corruption->description.starts_with("Managed file cannot be deserialized: Error("))
        << corruption->description;
    EXPECT_TRUE(corruption->description.ends_with(". ")) << corruption->description;
  }
  RamDirectory ram;
  ASSERT_TRUE(ram.atomic_write(MANAGED_FILEPATH, as_bytes("[1]")));
  EXPECT_EQ(ManagedDirectory::wrap(ram.box_clone())
                .error()
                .get_if<ErrorKind::kDataCorruption>()
                ->description,
            "Managed file cannot be deserialized: Error(\"invalid type: integer `1`, expected a "
            "string\", line: 1, column: 2). ");
}

TEST(ManagedDirectoryTest, PathsThatAreNotUtf8CannotBeSaved) {
  FaultDirectory inner;
  ManagedDirectory dir = wrap(inner);
  // The path enters the set in memory, but saving the list fails on the byte FF, so the wrapped
  // directory is not asked to create the file.
  auto r = dir.open_write("bad\xFF.idx");
  ASSERT_FALSE(r);
  const auto* io = r.error().get_if<OpenWriteError::IoError>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->io_error->kind(), common::IoErrorKind::kInvalidData);
  EXPECT_EQ(io->io_error->message(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(inner.exists("bad\xFF.idx").value());
  // It stays registered in memory, so every later save fails too.
  EXPECT_FALSE(dir.atomic_write("meta.json", as_bytes("{}")));
}

TEST(ManagedDirectoryTest, ConcurrentRegistrationsAllReachTheFile) {
  FaultDirectory inner;
  ManagedDirectory dir = wrap(inner);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; `dir` is shared
    // by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) write_file(dir, fmt::format("t{}-{}.idx", t, i), "x");
    });
  }
  for (auto& th : threads) th.join();
  // Whichever thread inserts first makes the set size 1 and syncs; the later insertions find it
  // larger.
  EXPECT_EQ(inner.faults().syncs, 1);
  // Reads the list back from the stored file. Had a save written an older set over a newer one,
  // there could be fewer than 4 * 25 = 100 names.
  auto reread = ManagedDirectory::wrap(inner.box_clone());
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->managed_paths().size(), 100u);
}

TEST(ManagedDirectoryTest, GarbageCollectionDeletesOnlyDeadManagedFiles) {
  FaultDirectory inner;
  Faults& probe = inner.faults();
  // Written through `inner`, so it is not in the managed set and a collection must leave it alone
  // even though no one lists it as living.
  ASSERT_TRUE(inner.atomic_write("foreign.txt", as_bytes("not ours")));
  ManagedDirectory dir = wrap(inner);
  for (const char* name : {"live.idx", "dead.idx", "gone.idx", "stuck.idx"}) {
    write_file(dir, name, "x");
  }
  ASSERT_TRUE(dir.atomic_write(META_FILEPATH, as_bytes("{}")));
  const std::vector<Path> everything = dir.managed_paths();

  // Everything alive: nothing deleted, nothing saved.
  const int saves = probe.atomic_writes;
  int calls = 0;
  auto all = dir.garbage_collect([&] {
    ++calls;
    return everything;
  });
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(all->deleted_paths.empty());
  EXPECT_TRUE(all->undeletable_paths.empty());
  EXPECT_EQ(probe.atomic_writes, saves);
  EXPECT_TRUE(probe.deletes().empty());

  // Only live.idx and meta.json stay alive (named with other spellings of the same paths);
  // gone.idx was removed by hand and stuck.idx cannot be deleted.
  ASSERT_TRUE(inner.delete_file("gone.idx"));
  probe.fail_deletes_of({"stuck.idx"});
  // The trailing slash in "live.idx/" makes another spelling with the same key, so the file must
  // be recognized as living.
  auto r = dir.garbage_collect([] { return std::vector<Path>{"live.idx/", "meta.json"}; });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(sorted(r->deleted_paths), (std::set<std::string>{"dead.idx", "gone.idx"}));
  EXPECT_EQ(sorted(r->undeletable_paths), (std::set<std::string>{"stuck.idx"}));
  EXPECT_FALSE(inner.exists("dead.idx").value());
  EXPECT_TRUE(inner.exists("foreign.txt").value());
  EXPECT_TRUE(inner.exists("live.idx").value());
  // stuck.idx stays managed because its deletion failed; dropping it would put it out of reach of
  // later collections. The next two checks compare the set in memory and the saved one.
  const std::set<std::string> left{"live.idx", "meta.json", "stuck.idx"};
  EXPECT_EQ(sorted(dir.managed_paths()), left);
  EXPECT_EQ(sorted(ManagedDirectory::wrap(inner.box_clone())->managed_paths()), left);

  // Once deletion works again the file goes.
  probe.fail_deletes_of({});
  auto retry = dir.garbage_collect([] { return std::vector<Path>{"live.idx", "meta.json"}; });
  ASSERT_TRUE(retry);
  EXPECT_EQ(sorted(retry->deleted_paths), (std::set<std::string>{"stuck.idx"}));
}

TEST(ManagedDirectoryTest, GarbageCollectionNeverDeletesOutsideTheDirectory) {
  FaultDirectory inner;
  // The list is planted as a file because register_file_as_managed would pass over "../x" for its
  // leading period.
  ASSERT_TRUE(inner.atomic_write(MANAGED_FILEPATH,
                                 as_bytes(R"(["../x","/x","a/../../y","ok.idx","a/..b"])")));
  ManagedDirectory dir = wrap(inner);
  auto r = dir.garbage_collect([] { return std::vector<Path>{}; });
  ASSERT_TRUE(r) << r.error().display();
  // The files were never created, so both count as already gone. "a/..b" is among them because its
  // last component merely begins with two periods.
  EXPECT_EQ(sorted(r->deleted_paths), (std::set<std::string>{"ok.idx", "a/..b"}));
  EXPECT_EQ(sorted(r->undeletable_paths), (std::set<std::string>{"../x", "/x", "a/../../y"}));
  for (const char* outside : {"../x", "/x", "a/../../y"}) {
    // Looks at the deletions that were asked for, so an attempt that failed would be noticed too.
    EXPECT_FALSE(inner.faults().deletes().contains(outside)) << outside;
  }
  EXPECT_EQ(sorted(dir.managed_paths()), (std::set<std::string>{"../x", "/x", "a/../../y"}));
}

TEST(ManagedDirectoryTest, GarbageCollectionFailsWhenTheMetaLockIsTaken) {
  FaultDirectory inner;
  ManagedDirectory dir = wrap(inner);
  write_file(dir, "dead.idx", "x");
  // With the lock refused, the collection must stop before it asks for the living files, and so
  // before it can judge any file dead.
  inner.faults().set_lock_busy(true);
  bool called = false;
  auto r = dir.garbage_collect([&] {
    called = true;
    return std::vector<Path>{};
  });
  ASSERT_FALSE(r);
  const error::LockFailure* failure = r.error().get_if<ErrorKind::kLockFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->error.is<LockError::LockBusy>());
  EXPECT_FALSE(failure->message.has_value());
  EXPECT_FALSE(called);
  EXPECT_TRUE(inner.exists("dead.idx").value());
}

// Random cuts and byte flips of a footered composite file: every read either fails with an
// error or returns slices inside the file.
TEST(ManagedDirectoryTest, DamagedFilesGiveErrorsNeverCrashes) {
  RamDirectory source;
  ManagedDirectory writer_dir = ManagedDirectory::wrap(source.box_clone()).value();
  {
    CompositeWrite composite(writer_dir.open_write("seg.term").value());
    // Sections of 0, 50, 100, 150, 200 and 250 bytes, so the table also describes an empty one.
    for (uint32_t field = 0; field < 6; ++field) {
      const std::string bytes(field * 50, static_cast<char>('a' + field));
      ASSERT_TRUE(composite.section_writer(field, 0).write_all(as_bytes(bytes)));
    }
    ASSERT_TRUE(composite.close());
  }
  // Read from `source` rather than through the managed directory, so the bytes include the footer.
  const std::vector<uint8_t> original = source.atomic_read("seg.term").value();

  // The fixed seed makes the generator give the same damage on each run, so a failing case can be
  // repeated.
  std::mt19937 rng(27);
  size_t failures = 0;
  auto probe_bytes = [&](const std::vector<uint8_t>& bytes) {
    RamDirectory ram;
    ASSERT_TRUE(ram.atomic_write("f", bytes));
    ManagedDirectory dir = ManagedDirectory::wrap(ram.box_clone()).value();
    // A plain open_read, because a checked one would refuse a changed body by its CRC, and the
    // damage would not reach the parser of the composite file.
    auto body = dir.open_read("f");
    if (!body) {
      ++failures;
      return;
    }
    ASSERT_LE(body->len(), bytes.size());
    auto composite = CompositeFile::open(*body);
    if (!composite) {
      ++failures;
      return;
    }
    // Fields 6 and 7 and index 1 were not written, so lookups that should find nothing are tried
    // as well.
    for (uint32_t field = 0; field < 8; ++field) {
      for (size_t index = 0; index < 2; ++index) {
        auto section = composite->open_read_with_idx(field, index);
        if (!section) continue;
        ASSERT_LE(section->range().end, body->range().end);
        ASSERT_TRUE(section->read_bytes());
      }
    }
  };
  // Tries each proper prefix of the file, from no bytes at all to one byte short.
  for (size_t cut = 0; cut < original.size(); ++cut) {
    probe_bytes(std::vector<uint8_t>(original.begin(), original.begin() + cut));
  }
  for (int round = 0; round < 4000; ++round) {
    std::vector<uint8_t> bytes = original;
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int f = 0; f < flips; ++f) {
      // Mostly the table and footer, where damage matters.
      const size_t tail = std::min<size_t>(bytes.size(), 140);
      // One time in four the position is anywhere in the file; otherwise it counts back from the
      // last byte, within the final 140.
      const size_t at = rng() % 4 == 0 ? rng() % bytes.size() : bytes.size() - 1 - rng() % tail;
      // Flips a single bit. Two flips may hit the same bit and cancel out, so a round can leave
      // the bytes unchanged.
      bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    // A quarter of the rounds also cut the file to a random shorter length, which combines both
    // kinds of damage.
    if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
    probe_bytes(bytes);
  }
  // The prefixes give at most original.size() failures, so passing this bound needs some of the
  // random rounds to fail as well.
  EXPECT_GT(failures, original.size());
}

}  // namespace
}  // namespace brennox::directory
