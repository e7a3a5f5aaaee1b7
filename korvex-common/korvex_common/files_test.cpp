/*
 * Tests for the file tools, each working inside its own TempDir and checking results and exact
 * error text through `error().alternate()`, so the system's message alone (no path, no caller
 * context) is what each test expects. Reads of pipes and devices, and writes over pipes, could
 * block or grow without end, so those run in a death-test child under an alarm and, for reads, an
 * address-space limit; the child's exit status carries the verdict back to the parent. Cases that
 * need no child compare directly.
 */
#include "korvex_common/files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "test_support.hpp"

namespace files = korvex_common::files;
using korvex_test::TempDir;

TEST(FileBytes, WriteThenReadKeepsEveryByte) {
  TempDir dir;
  // Past one read buffer, with NUL and bytes that are not UTF-8.
  std::string bytes(200000, 'x');
  // A NUL inside the content shows that the byte count, not C-string termination, decides what is
  // written and read back.
  bytes[7] = '\0';
  // 0xff never occurs in UTF-8, so the same file is whole for `read_bytes` but refused by
  // `read_utf8` below.
  bytes[70000] = '\xff';
  ASSERT_TRUE(files::write_bytes(dir / "f", bytes));
  auto read = files::read_bytes(dir / "f");
  ASSERT_TRUE(read) << read.error().alternate();
  EXPECT_EQ(*read, bytes);
  EXPECT_EQ(files::read_utf8(dir / "f").error().alternate(), "stream did not contain valid UTF-8");
}

TEST(FileBytes, WriteTruncatesAndEmptyIsEmpty) {
  TempDir dir;
  ASSERT_TRUE(files::write_bytes(dir / "f", "a longer first version"));
  // The shorter second write must leave no tail: a file overwritten in place without truncation
  // would read "shortonger first version" instead of "short".
  ASSERT_TRUE(files::write_bytes(dir / "f", "short"));
  EXPECT_EQ(*files::read_utf8(dir / "f"), "short");
  // Empty content still leaves an existing, empty file, which reads back as "".
  ASSERT_TRUE(files::write_bytes(dir / "f", ""));
  EXPECT_EQ(*files::read_bytes(dir / "f"), "");
}

TEST(FileBytes, ErrorsAreTheSystemsMessageAlone) {
  TempDir dir;
  // Each message is the system's text with its errno and nothing about the path, so callers can
  // add their own context.
  EXPECT_EQ(files::read_bytes(dir / "missing").error().alternate(), "No such file or directory (os error 2)");
  EXPECT_EQ(files::read_utf8(dir / "missing").error().alternate(), "No such file or directory (os error 2)");
  EXPECT_EQ(files::read_bytes(dir.path()).error().alternate(), "Is a directory (os error 21)");
  // The parent directory is missing, so the temporary file beside the name cannot be created and
  // the error is ENOENT.
  EXPECT_EQ(files::write_bytes(dir / "no" / "f", "x").error().alternate(), "No such file or directory (os error 2)");
  // A directory at the name is refused rather than renamed over.
  EXPECT_EQ(files::write_bytes(dir.path(), "x").error().alternate(), "Is a directory (os error 21)");
}

// Reads the path as a child process would, held to ten seconds and 256 MiB, and ends it with
// status 0 when both reads were refused as "not a regular file".
[[noreturn]] void refused_in_limits(const std::filesystem::path& path) {
  // 256 << 20 is 268435456 bytes (256 MiB), set as both the soft and the hard address-space limit,
  // so a read that kept growing from /dev/zero would fail to allocate instead of exhausting the
  // machine.
  const rlimit memory{256 << 20, 256 << 20};
  ::setrlimit(RLIMIT_AS, &memory);
  ::alarm(10);
  auto bytes = files::read_bytes(path);
  auto text = files::read_utf8(path);
  // Both reads must fail with exactly "not a regular file"; any other failure, or a success,
  // counts as not refused.
  const bool refused = !bytes && bytes.error().alternate() == "not a regular file" && !text &&
                       text.error().alternate() == "not a regular file";
  // `_Exit` ends the child without exit handlers or static destructors, and its status carries the
  // verdict to EXPECT_EXIT.
  std::_Exit(refused ? 0 : 1);
}

// A named pipe without a writer and devices, directly and through a link: each is read in a child
// held to a time and a memory limit, so that a read that waits or grows for ever fails the test
// instead of hanging it or starving the machine.
TEST(FileBytes, OnlyRegularFilesAreReadAndNothingWaits) {
  TempDir dir;
  // No writer ever opens this pipe, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "pipe", dir / "link-to-pipe");
  // A link to /dev/zero checks that the kind is judged after following the link, not by the link
  // itself.
  std::filesystem::create_symlink("/dev/zero", dir / "link-to-zero");
  for (const std::filesystem::path& path : {dir / "pipe", dir / "link-to-pipe", dir / "link-to-zero",
                                            std::filesystem::path("/dev/null")}) {
    // The empty pattern accepts any standard-error output; only the exit code matters, and the
    // path is printed for a failing case.
    EXPECT_EXIT(refused_in_limits(path), ::testing::ExitedWithCode(0), "") << path;
  }
}

TEST(FileBytes, TailIsTheLastBytesOfARegularFile) {
  TempDir dir;
  ASSERT_TRUE(files::write_bytes(dir / "log", "first\nsecond\nthird\n"));
  // The content is 6 + 7 + 6 = 19 bytes; the last 6 are "third\n", a limit of 1000 gives all 19
  // and a limit of 0 gives nothing.
  EXPECT_EQ(*files::read_tail(dir / "log", 6), "third\n");
  EXPECT_EQ(*files::read_tail(dir / "log", 1000), "first\nsecond\nthird\n");
  EXPECT_EQ(*files::read_tail(dir / "log", 0), "");
  EXPECT_FALSE(files::read_tail(dir / "missing", 10));
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // The pipe is refused by kind, without waiting for a writer.
  EXPECT_EQ(files::read_tail(dir / "pipe", 10).error().alternate(), "not a regular file");
}

TEST(FileBytes, HeadIsTheFirstBytesOfARegularFile) {
  TempDir dir;
  ASSERT_TRUE(files::write_bytes(dir / "log", "first\nsecond\n"));
  // The first 6 bytes are exactly "first\n"; the limits of 1000 and 0 mirror the tail cases.
  EXPECT_EQ(*files::read_head(dir / "log", 6), "first\n");
  EXPECT_EQ(*files::read_head(dir / "log", 1000), "first\nsecond\n");
  EXPECT_EQ(*files::read_head(dir / "log", 0), "");
  EXPECT_FALSE(files::read_head(dir / "missing", 10));
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(files::read_head(dir / "pipe", 10).error().alternate(), "not a regular file");
}

TEST(FileReplace, ModeIsTheGivenOneOrTheReplacedFilesOne) {
  TempDir dir;
  struct stat st;
  // A new file with a given mode has it from the start, whatever the umask allows.
  ASSERT_TRUE(files::replace(dir / "secret", "one", 0600));
  ASSERT_EQ(::stat((dir / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A wider file replaced with a given mode is narrowed.
  ::chmod((dir / "secret").c_str(), 0644);
  ASSERT_TRUE(files::replace(dir / "secret", "two", 0600));
  ASSERT_EQ(::stat((dir / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*files::read_bytes(dir / "secret"), "two");
  // Without one, the replaced file's mode stays.
  ASSERT_TRUE(files::write_bytes(dir / "plain", "x"));
  ::chmod((dir / "plain").c_str(), 0640);
  // No mode given, so the replaced file's 0640 is carried to the new file.
  ASSERT_TRUE(files::replace(dir / "plain", "y"));
  ASSERT_EQ(::stat((dir / "plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No temporary file is left beside them.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  // Only "secret" and "plain" remain: every temporary file was renamed into place.
  EXPECT_EQ(entries, 2u);
}

TEST(FileReplace, MissingDirectoryIsTheSystemsError) {
  TempDir dir;
  auto done = files::replace(dir / "no" / "file", "x");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().alternate(), "No such file or directory (os error 2)");
}

TEST(FileReplace, PiecesAreInPlaceOnlyOnCommit) {
  TempDir dir;
  ASSERT_TRUE(files::write_bytes(dir / "page", "old"));
  auto entries = [&] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++count;
    return count;
  };
  std::string expected;
  {
    auto page = files::Replacement::begin(dir / "page");
    ASSERT_TRUE(page) << page.error().alternate();
    // Past the spill size, so that some pieces go out before the commit.
    for (int n = 0; n < 3000; ++n) {
      std::string piece = std::to_string(n) + std::string(700, 'x') + "\n";
      page->buffer() += piece;
      expected += piece;
      // `spill` is called after every piece but writes only once the buffer holds a megabyte.
      ASSERT_TRUE(page->spill());
    }
    // `write` sends what is buffered first, then "direct", so the order in `expected` holds.
    ASSERT_TRUE(page->write("direct"));
    expected += "direct";
    // Text left in the buffer after the last spill goes out only through `commit`.
    page->buffer() += "end";
    expected += "end";
    // Even with megabytes already written to the temporary file, the name still reads the old
    // content.
    EXPECT_EQ(*files::read_bytes(dir / "page"), "old");
    ASSERT_TRUE(page->commit());
  }
  EXPECT_EQ(*files::read_bytes(dir / "page"), expected);
  // One entry: the temporary file became "page".
  EXPECT_EQ(entries(), 1u);
  // Dropped without a commit: the old file stays and the temporary one goes.
  {
    auto page = files::Replacement::begin(dir / "page");
    ASSERT_TRUE(page);
    // 3 << 20 is 3 MiB, above the spill size, so `spill` writes it and the temporary file exists
    // beside "page".
    page->buffer() = std::string(3 << 20, 'y');
    ASSERT_TRUE(page->spill());
    EXPECT_EQ(entries(), 2u);
  }
  EXPECT_EQ(*files::read_bytes(dir / "page"), expected);
  // Dropping the replacement removed its temporary file and left the committed content untouched.
  EXPECT_EQ(entries(), 1u);
}

TEST(TempDirs, EachCallGetsANewEmptyDirectory) {
  auto a = files::create_temp_dir("korvex-files-test-");
  // The same prefix twice must still give two distinct directories.
  auto b = files::create_temp_dir("korvex-files-test-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(std::filesystem::is_directory(*a));
  EXPECT_TRUE(std::filesystem::is_empty(*a));
  EXPECT_TRUE(a->filename().native().starts_with("korvex-files-test-"));
  // The test removes both itself; nothing else here cleans them up.
  std::filesystem::remove_all(*a);
  std::filesystem::remove_all(*b);
}

TEST(DirListing, ListsEveryEntryOrFailsWithTheSystemsMessage) {
  TempDir dir;
  korvex_test::write_file(dir / "a.txt", "");
  std::filesystem::create_directory(dir / "sub");
  auto listed = files::list_dir(dir.path());
  ASSERT_TRUE(listed) << listed.error().alternate();
  // A set, because the listing comes in the file system's order.
  std::set<std::filesystem::path> names(listed->begin(), listed->end());
  EXPECT_EQ(names, (std::set<std::filesystem::path>{dir / "a.txt", dir / "sub"}));
  EXPECT_EQ(files::list_dir(dir / "missing").error().alternate(), "No such file or directory (os error 2)");
  // A regular file given as the directory fails with ENOTDIR.
  EXPECT_EQ(files::list_dir(dir / "a.txt").error().alternate(), "Not a directory (os error 20)");
}

TEST(DirListing, VisitedDirsSeesThroughLinks) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a" / "b");
  // A link inside a/b pointing back at a makes a cycle by path but not by device and inode.
  std::filesystem::create_directory_symlink(dir / "a", dir / "a" / "b" / "up");
  files::VisitedDirs visited;
  EXPECT_TRUE(visited.first_visit(dir / "a"));
  EXPECT_TRUE(visited.first_visit(dir / "a" / "b"));
  EXPECT_FALSE(visited.first_visit(dir / "a" / "b" / "up"));  // the same directory as a
  // "a/." names the same inode as a, so it is no new visit.
  EXPECT_FALSE(visited.first_visit(dir / "a" / "."));
  // A missing directory cannot be examined, so nothing is recorded and it counts as new each time.
  EXPECT_TRUE(visited.first_visit(dir / "missing"));
  EXPECT_TRUE(visited.first_visit(dir / "missing"));
}

TEST(DirListing, EntriesWithAnExtension) {
  korvex_test::TempDir dir;
  EXPECT_TRUE(korvex_common::files::entries_with_extension(dir / "missing", "json")->empty());
  // Kept are "a.json" and "d.tar.json"; "c.JSON" differs in case, ".json" has nothing before its
  // dot, "e.json.txt" ends otherwise and "json" has no dot.
  for (const char* name : {"a.json", "b.txt", "c.JSON", ".json", "d.tar.json", "e.json.txt", "json"}) {
    korvex_test::write_file(dir / "x" / name, "");
  }
  // A directory with the extension is kept, since entries of any kind count.
  std::filesystem::create_directories(dir / "x/sub.json");
  // Only direct entries are listed, so f.json one level down is not found.
  korvex_test::write_file(dir / "x/deeper/f.json", "");
  auto found = korvex_common::files::entries_with_extension(dir / "x", "json");
  ASSERT_TRUE(found);
  std::vector<std::string> names;
  for (const auto& path : *found) names.push_back(path.filename().string());
  // Sorted, because the order is whatever the directory lists.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "d.tar.json", "sub.json"}));
  korvex_test::write_file(dir / "plain", "");
  // A regular file in place of the directory is an error, unlike a missing directory, which gives
  // none.
  EXPECT_FALSE(korvex_common::files::entries_with_extension(dir / "plain", "json"));
}

TEST(FileBytes, ReadFdReadsOnFromWhereTheDescriptorStands) {
  TempDir dir;
  ASSERT_TRUE(files::write_bytes(dir / "f", "skip-rest"));
  // OwnedFd closes the descriptor when the test ends, after the reads below have kept it open.
  const files::OwnedFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  // Seeking past "skip-" (5 bytes) leaves "rest" to read.
  ASSERT_EQ(::lseek(fd.get(), 5, SEEK_SET), 5);
  EXPECT_EQ(files::read_fd(fd.get()).value(), "rest");
  // The descriptor stays open, at its end.
  EXPECT_EQ(files::read_fd(fd.get()).value(), "");
  EXPECT_EQ(files::read_fd(-1).error().alternate(), "Bad file descriptor (os error 9)");
  // The size expected is room, not a limit: less or more than the rest gives the rest.
  for (std::size_t expected : {0u, 2u, 4u, 100u}) {
    ASSERT_EQ(::lseek(fd.get(), 5, SEEK_SET), 5);
    EXPECT_EQ(files::read_fd(fd.get(), expected).value(), "rest") << expected;
  }
  // A distinct last byte shows that the final chunk of a read spanning many buffers is neither
  // lost nor repeated.
  std::string big(200000, 'x');
  big.back() = 'y';
  ASSERT_TRUE(files::write_bytes(dir / "big", big));
  EXPECT_EQ(files::read_bytes(dir / "big").value(), big);
}

TEST(FileBytes, StandardInputMustBeUtf8) {
  TempDir dir;
  // The real standard input is saved so it can be restored after each redirected read.
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  auto read_from = [&](const std::string& bytes) {
    EXPECT_TRUE(files::write_bytes(dir / "in", bytes));
    const files::OwnedFd in(::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
    ::dup2(in.get(), STDIN_FILENO);
    auto read = files::read_stdin_utf8();
    ::dup2(saved, STDIN_FILENO);
    return read;
  };
  // "ü" is a two-byte UTF-8 sequence and passes unchanged.
  EXPECT_EQ(read_from("{\"root\": \"ü\"}").value(), "{\"root\": \"ü\"}");
  EXPECT_EQ(read_from("\xff").error().alternate(), "stream did not contain valid UTF-8");
  ::close(saved);
}

TEST(FileKinds, LinksAreFollowedAndWhatCannotBeExaminedIsNothing) {
  TempDir dir;
  korvex_test::write_file(dir / "file", "");
  std::filesystem::create_directories(dir / "dir");
  std::filesystem::create_symlink(dir / "dir", dir / "link-to-dir");
  std::filesystem::create_symlink(dir / "file", dir / "link-to-file");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool exists, is_dir, is_file;
  };
  // The fifo exists yet is neither a directory nor a regular file; "file/below" goes through a
  // regular file, cannot be examined (ENOTDIR) and so counts as nothing.
  const Case cases[] = {
      {"file", true, false, true},          {"dir", true, true, false},      {"link-to-dir", true, true, false},
      {"link-to-file", true, false, true},  {"dangling", false, false, false}, {"missing", false, false, false},
      {"fifo", true, false, false},         {"file/below", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(files::exists(dir / c.name), c.exists) << c.name;
    EXPECT_EQ(files::is_dir(dir / c.name), c.is_dir) << c.name;
    EXPECT_EQ(files::is_file(dir / c.name), c.is_file) << c.name;
  }
}

TEST(FileKinds, CreateDirsCanonicalAndSizeGiveTheSystemsMessageAlone) {
  korvex_test::TempDir dir;
  ASSERT_TRUE(files::create_dirs(dir / "a" / "b").has_value());
  // A second creation of the same directories is no error.
  EXPECT_TRUE(files::create_dirs(dir / "a" / "b").has_value()) << "already there";
  korvex_test::write_file(dir / "a" / "f", "12345");
  // A regular file as a parent gives ENOTDIR, not a partial tree.
  EXPECT_EQ(files::create_dirs(dir / "a" / "f" / "c").error().alternate(), "Not a directory (os error 20)");

  // "b/.." is resolved through the real b, giving a/f, compared with the standard library's own
  // canonical path.
  EXPECT_EQ(*files::canonical(dir / "a" / "b" / ".." / "f"), std::filesystem::canonical(dir / "a" / "f"));
  EXPECT_EQ(files::canonical(dir / "missing").error().alternate(), "No such file or directory (os error 2)");

  // "12345" is five bytes.
  EXPECT_EQ(*files::file_size(dir / "a" / "f"), 5u);
  EXPECT_EQ(files::file_size(dir / "missing").error().alternate(), "No such file or directory (os error 2)");
}

TEST(FileKinds, RemoveCopyRenameAndLinkQuestions) {
  korvex_test::TempDir dir;
  korvex_test::write_file(dir / "f", "x");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  // `entry_type` looks at the entry itself, not through a link.
  EXPECT_EQ(files::entry_type(dir / "f"), std::filesystem::file_type::regular);
  EXPECT_TRUE(files::is_symlink(dir / "dangling"));
  EXPECT_EQ(files::entry_type(dir / "missing"), std::nullopt);
  // A "." component still names the same file.
  EXPECT_TRUE(files::same_file(dir / "f", dir / "." / "f"));
  EXPECT_FALSE(files::same_file(dir / "f", dir / "missing"));
  EXPECT_TRUE(files::modified_time(dir / "f").has_value());
  // The target is given as written in the link, even though it does not exist.
  EXPECT_EQ(*files::read_link(dir / "dangling"), dir / "gone");
  // Reading a regular file as a link fails with EINVAL.
  EXPECT_EQ(files::read_link(dir / "f").error().alternate(), "Invalid argument (os error 22)");

  ASSERT_TRUE(files::copy_file(dir / "f", dir / "g").has_value());
  // A second copy replaces the first instead of failing on the existing name.
  ASSERT_TRUE(files::copy_file(dir / "f", dir / "g").has_value()) << "an existing copy is replaced";
  ASSERT_TRUE(files::rename(dir / "g", dir / "h").has_value());
  EXPECT_EQ(*files::read_bytes(dir / "h"), "x");
  // g was already renamed to h, so renaming it again finds nothing.
  EXPECT_EQ(files::rename(dir / "g", dir / "i").error().alternate(), "No such file or directory (os error 2)");

  EXPECT_TRUE(files::remove(dir / "h").has_value());
  // Removing what is already gone succeeds.
  EXPECT_TRUE(files::remove(dir / "h").has_value()) << "nothing there is no error";
  korvex_test::write_file(dir / "tree/a/b", "");
  EXPECT_TRUE(files::remove_all(dir / "tree").has_value());
  EXPECT_FALSE(files::exists(dir / "tree"));
  // Only the TempDir exists on this path, so "a/.." is normalised as written and "new" lands
  // directly below the TempDir's canonical path.
  EXPECT_EQ(*files::weakly_canonical(dir / "a" / ".." / "new"), std::filesystem::canonical(dir.path()) / "new");
  EXPECT_TRUE(files::current_dir().has_value());
}

TEST(FileStreams, WriteStreamWritesAllOrGivesTheSystemsMessage) {
  TempDir dir;
  std::FILE* out = std::fopen((dir / "out").c_str(), "w");
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(files::write_stream(out, std::string(100000, 'x')).has_value());
  // The size is checked while the stream is still open, so 100000 bytes on disk show that
  // `write_stream` flushed them itself.
  EXPECT_EQ(files::file_size(dir / "out").value_or(0), 100000u) << "flushed";
  std::fclose(out);

  std::FILE* read_only = std::fopen((dir / "out").c_str(), "r");
  ASSERT_NE(read_only, nullptr);
  // A stream opened for reading fails at the underlying write with EBADF, reported as the system's
  // message.
  EXPECT_EQ(files::write_stream(read_only, "x").error().alternate(), "Bad file descriptor (os error 9)");
  std::fclose(read_only);
}

TEST(FileWalk, EntersEachDirectoryOnceAndKeepsWhatItIsAsked) {
  TempDir dir;
  korvex_test::write_file(dir / "a.rs", "");
  korvex_test::write_file(dir / "sub/b.rs", "");
  korvex_test::write_file(dir / "sub/c.txt", "");
  korvex_test::write_file(dir / "skipped/d.rs", "");
  // The link leads from sub back to the top; the walk must not enter the top a second time.
  std::filesystem::create_symlink(dir.path(), dir / "sub" / "loop");  // back to the top: entered once
  // `enter` refuses "skipped", so d.rs below it is never seen.
  auto enter = [](const std::filesystem::path& p) { return p.filename() != "skipped"; };
  // `keep` takes only .rs entries, so c.txt and the directories are left out.
  auto keep = [](const std::filesystem::path& p) { return p.extension() == ".rs"; };
  auto found = files::walk(dir.path(), enter, keep);
  ASSERT_TRUE(found) << found.error().alternate();
  std::set<std::string> names;
  for (const auto& p : *found) names.insert(std::filesystem::relative(p, dir.path()).string());
  EXPECT_EQ(names, (std::set<std::string>{"a.rs", "sub/b.rs"}));
  // The set would hide duplicates, so the count of 2 shows the loop added no second a.rs.
  EXPECT_EQ(found->size(), 2u);
  // A regular file as the start gives nothing rather than an error.
  EXPECT_TRUE(files::walk(dir / "a.rs", enter, keep)->empty());
  // A missing start gives nothing too.
  EXPECT_TRUE(files::walk(dir / "missing", enter, keep)->empty());
}

// Writes the path as a child process would, held to ten seconds, and ends it with status 0 when
// the write succeeded.
template <class Write>
[[noreturn]] void written_in_time(Write write) {
  ::alarm(10);
  // The write's success becomes exit code 0; SIGALRM after ten seconds ends a write that waits.
  std::_Exit(write() ? 0 : 1);
}

// Whatever a step before left at a name korvex writes, a named pipe that would make the write wait
// for a reader or a link to a file elsewhere, is replaced by the new file: the link's target stays
// as it was.
TEST(FileReplace, EveryWriterReplacesAPipeOrALinkAtTheName) {
  TempDir dir;
  // The source that `copy_file` copies from holds the same "new" that the other writers write.
  files::write_bytes(dir / "source", "new");
  struct Writer {
    const char* name;
    std::function<bool(const std::filesystem::path&)> write;
  };
  const Writer writers[] = {
      {"write_bytes", [](const auto& path) { return files::write_bytes(path, "new").has_value(); }},
      {"copy_file", [&](const auto& path) { return files::copy_file(dir / "source", path).has_value(); }},
      {"Replacement", [](const auto& path) {
         auto page = files::Replacement::begin(path);
         return page && page->write("new") && page->commit();
       }},
      {"create_replacing", [](const auto& path) {
         auto log = files::create_replacing(path);
         // The new file is empty when created, so "new" is written through its descriptor.
         return log && files::write_fd(log->get(), "new").has_value();
       }},
  };
  for (const Writer& writer : writers) {
    // Each writer is tried once over a named pipe and once over a link.
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(writer.name) + (fifo ? " over a named pipe" : " over a link"));
      // A name per writer and kind, so no case meets what an earlier one left.
      const std::filesystem::path target = dir / (std::string(writer.name) + (fifo ? ".pipe" : ".link"));
      const std::filesystem::path elsewhere = dir / (std::string(writer.name) + ".own");
      // The link's target holds other content, to show below that it was never written through.
      files::write_bytes(elsewhere, "the user's own");
      if (fifo) {
        ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
      } else {
        std::filesystem::create_symlink(elsewhere, target);
      }
      // A writer that opened the pipe would wait for a reader until the alarm killed its child.
      EXPECT_EXIT(written_in_time([&] { return writer.write(target); }), ::testing::ExitedWithCode(0), "");
      // The child's write is done; the parent sees what it left.
      EXPECT_EQ(files::entry_type(target), std::filesystem::file_type::regular);
      EXPECT_EQ(*files::read_bytes(target), "new");
      EXPECT_EQ(*files::read_bytes(elsewhere), "the user's own");
    }
  }
  // A directory at the name is refused rather than replaced.
  EXPECT_EQ(files::create_replacing(dir.path()).error().alternate(), "Is a directory (os error 21)");
}

TEST(FileReplace, ReplaceKeepsAUsersLinkAndWritesItsTarget) {
  TempDir dir;
  files::write_bytes(dir / "shared.yaml", "old");
  std::filesystem::create_symlink(dir / "shared.yaml", dir / "test.yaml");
  // `replace` keeps a user's link and writes its target, unlike `write_bytes`, which replaces the
  // link.
  ASSERT_TRUE(files::replace(dir / "test.yaml", "new"));
  EXPECT_TRUE(files::is_symlink(dir / "test.yaml"));
  EXPECT_EQ(*files::read_bytes(dir / "shared.yaml"), "new");
}

TEST(FileBytes, ReadAtMostRefusesALargerFileUnread) {
  TempDir dir;
  files::write_bytes(dir / "f", "12345");
  // A size equal to the limit is read.
  EXPECT_EQ(files::read_at_most(dir / "f", 5)->value(), "12345");
  // One byte over the limit gives nullopt inside a successful result, not an error.
  EXPECT_EQ(*files::read_at_most(dir / "f", 4), std::nullopt);
  EXPECT_EQ(files::read_at_most(dir / "missing", 4).error().alternate(), "No such file or directory (os error 2)");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // A pipe is refused by kind before any size matters.
  EXPECT_EQ(files::read_at_most(dir / "pipe", 4).error().alternate(), "not a regular file");
}

TEST(FileDirsBelow, CreatesEachComponentAndFollowsNoLinkBelowTheBase) {
  TempDir dir;
  namespace fs = std::filesystem;
  // The base itself may be reached through a link.
  fs::create_directory_symlink(dir.path(), dir / "base-link");
  auto created = files::create_dirs_below(dir / "base-link", "a/b/c");
  ASSERT_TRUE(created) << created.error().alternate();
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  // Existing directories and a trailing slash are accepted.
  EXPECT_TRUE(files::create_dirs_below(dir.path(), "a/b/c/"));
  EXPECT_EQ(files::first_link_below(dir.path(), "a/b/c"), std::nullopt);

  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "a/linked");
  for (const char* relative : {"a/linked", "a/linked/d"}) {
    SCOPED_TRACE(relative);
    // A link is refused even as the last component, and `first_link_below` names it as the cause.
    EXPECT_FALSE(files::create_dirs_below(dir.path(), relative));
    EXPECT_EQ(files::first_link_below(dir.path(), relative), dir / "a/linked");
  }
  // Nothing was created through the link in the directory it points to.
  EXPECT_FALSE(fs::exists(dir / "elsewhere/d"));
  // A dangling link is a link too, and nothing is made where it points.
  fs::create_directory_symlink(dir / "nowhere", dir / "a/dangling");
  // A dangling link is refused too, before anything is made at its target.
  EXPECT_FALSE(files::create_dirs_below(dir.path(), "a/dangling/e"));
  EXPECT_EQ(files::first_link_below(dir.path(), "a/dangling/e"), dir / "a/dangling");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  // A file in the way is the system's error, and no link.
  korvex_test::write_file(dir / "a/file", "");
  auto blocked = files::create_dirs_below(dir.path(), "a/file/f");
  ASSERT_FALSE(blocked);
  // A regular file in the way is the system's ENOTDIR.
  EXPECT_EQ(blocked.error().alternate(), "Not a directory (os error 20)");
  // The file is in the way but is no link, so there is no link to name.
  EXPECT_EQ(files::first_link_below(dir.path(), "a/file/f"), std::nullopt);
  // The search ends at the missing "missing", before "linked" is reached.
  EXPECT_EQ(files::first_link_below(dir.path(), "a/missing/linked"), std::nullopt);
  // An absolute path, a ".." and a "." component are each refused.
  for (const char* odd : {"/abs", "a/../b", "./a"}) {
    SCOPED_TRACE(odd);
    EXPECT_FALSE(files::create_dirs_below(dir.path(), odd));
  }
}
