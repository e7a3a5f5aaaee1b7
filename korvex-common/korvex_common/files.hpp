// The low-level file tools: whole-file reading and writing, atomic replacement, owned descriptors,
// directory listings and existence questions. Errors carry the operating system's message alone
// ("No such file or directory (os error 2)"); each caller adds the context its own messages need.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvex_common/error.hpp"

namespace korvex_common::files {

// A file descriptor that is closed when its owner goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now (nothing when there is none).
  void reset();

 private:
  int fd_ = -1;
};

// Every byte of the file, which must be a regular file (links followed): a directory is the
// system's "Is a directory", anything else (a named pipe that would wait for a writer, a device
// such as /dev/zero that never ends) is "not a regular file", and the open never waits. Every
// file read by its path goes through here, so nothing a tool or a user left in place of a file
// can block a run or fill its memory.
error::Result<std::string> read_bytes(const std::filesystem::path& path);
// The last `max_bytes` bytes of a file (all of it when it is shorter), read without reading the
// rest, for the end of a log that may be large; the same file kinds as `read_bytes`.
error::Result<std::string> read_tail(const std::filesystem::path& path, std::size_t max_bytes);
// Every byte of the file (the same file kinds as `read_bytes`) when it holds at most `max_bytes`;
// nullopt when it holds more: its size is taken first, and a file that grows while it is read is
// given up as soon as it passes the limit, so nothing larger than the limit is ever held.
error::Result<std::optional<std::string>> read_at_most(const std::filesystem::path& path, std::size_t max_bytes);
// The first `max_bytes` bytes of a file (all of it when it is shorter); the same file kinds as
// `read_bytes`.
error::Result<std::string> read_head(const std::filesystem::path& path, std::size_t max_bytes);
// `read_bytes`, and the bytes must be UTF-8: otherwise "stream did not contain valid UTF-8".
error::Result<std::string> read_utf8(const std::filesystem::path& path);
// Every byte from the descriptor's current position to its end; the descriptor stays open.
// `expected`, the size it will most likely read (a file's size), is reserved at once.
error::Result<std::string> read_fd(int fd, std::size_t expected = 0);
// All of standard input, which must be UTF-8 (the same error as `read_utf8`).
error::Result<std::string> read_stdin_utf8();

// Whether something is at the path, links followed: a dangling link, or a place that cannot be
// examined, counts as nothing.
bool exists(const std::filesystem::path& path);
// The device the path lies on, links followed; none when it cannot be examined.
std::optional<dev_t> device_of(const std::filesystem::path& path);
// Whether the path is a directory, links followed; false when it cannot be examined.
bool is_dir(const std::filesystem::path& path);
// Whether the path is a regular file, links followed; false when it cannot be examined.
bool is_file(const std::filesystem::path& path);
// Creates the directory and every missing parent; one that is already there is no error.
error::Status create_dirs(const std::filesystem::path& dir);
// The absolute path with every link, "." and ".." resolved; the path must exist.
error::Result<std::filesystem::path> canonical(const std::filesystem::path& path);
// The size in bytes of the file, links followed.
error::Result<std::uintmax_t> file_size(const std::filesystem::path& path);
// The absolute path with the links, "." and ".." of its existing beginning resolved; the rest
// is kept as written.
error::Result<std::filesystem::path> weakly_canonical(const std::filesystem::path& path);
// The process's current directory.
error::Result<std::filesystem::path> current_dir();
// What the symbolic link points to, as written in it.
error::Result<std::filesystem::path> read_link(const std::filesystem::path& link);
// What is at the path itself, a link not followed; nullopt when nothing is there or it cannot be
// examined.
std::optional<std::filesystem::file_type> entry_type(const std::filesystem::path& path);
// Whether the path is a symbolic link (dangling or not); false when it cannot be examined.
bool is_symlink(const std::filesystem::path& path);
// Creates `relative` below `base` one component at a time (new directories get mode 0777 before
// the umask) and opens each with O_NOFOLLOW and O_DIRECTORY, so that no symbolic link below `base`
// is followed, not even one put there meanwhile; `base` itself is opened as it is, links followed.
// Returns the descriptor of the last directory (of `base` for an empty `relative`). Error: a
// `relative` that is absolute or holds "." or "..", or the operating system's error of the first
// component that is no directory (`first_link_below` tells whether a link is the cause).
error::Result<OwnedFd> create_dirs_below(const std::filesystem::path& base, const std::filesystem::path& relative);
// `base` joined with the components of `relative` up to the first that is a symbolic link (not
// followed); nullopt when none is, up to the end or the first that is missing.
std::optional<std::filesystem::path> first_link_below(const std::filesystem::path& base,
                                                      const std::filesystem::path& relative);
// Whether both paths name one file (links followed); false when either cannot be examined.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);
// The time the file was last modified, links followed.
error::Result<std::filesystem::file_time_type> modified_time(const std::filesystem::path& path);
// Removes a file, a link or an empty directory; nothing there is no error.
error::Status remove(const std::filesystem::path& path);
// Removes the path and everything below it (links are removed, not followed); nothing there is no
// error.
error::Status remove_all(const std::filesystem::path& path);
// Copies the bytes of the regular file `from` (as `read_bytes` takes it) to `to`, replaced as
// `write_bytes` replaces a file.
error::Status copy_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames `from` to `to` in one step, replacing a file at `to`.
error::Status rename(const std::filesystem::path& from, const std::filesystem::path& to);
// Writes all of `bytes` to the descriptor, on after interrupted or partial writes.
error::Status write_fd(int fd, std::string_view bytes);
// Replaces whatever is at the path with a new file of `bytes`: written under a temporary name
// beside it and renamed over the name, so readers see the old file or the new one, never a part,
// and nothing already there is opened: a named pipe cannot make the write wait, and a symbolic link
// is replaced, not written through. A directory in the way is "Is a directory". The new file keeps
// the mode of a regular file it replaces, else 0666 before the umask. Every file written into a
// run goes through here (or `Replacement`, `copy_file`, `create_replacing`).
error::Status write_bytes(const std::filesystem::path& path, std::string_view bytes);
// `write_bytes` for a user's own file: a symbolic link at the path is kept and its target
// replaced. The new file has `mode` when one is given (from its creation on, whatever the umask),
// else the mode of the file it replaces, else 0666 before the umask.
error::Status replace(const std::filesystem::path& path, std::string_view bytes,
                      std::optional<mode_t> mode = std::nullopt);
// A new, empty file (mode 0666 before the umask) renamed over the path at once and open for
// writing, for a log that a child process fills: like `write_bytes`, it never opens what was there.
error::Result<OwnedFd> create_replacing(const std::filesystem::path& path);

// Points the symbolic link `link` at `target` in one step: a new link under a temporary name
// beside it, renamed over the old one, so that the name never stands empty and runs that replace
// it at the same time cannot collide. Only a link (dangling or not) is replaced: anything else at
// `link` stays, and the call fails with the message of EEXIST.
error::Status replace_symlink(const std::filesystem::path& link, const std::filesystem::path& target);

// A replacement written piece by piece, for content too large to hold whole: `begin` opens the
// temporary file as `write_bytes` does (a link at the path is replaced, not followed), text
// appended to `buffer()` goes out whenever `spill` finds a megabyte or more of it, and `commit`
// writes the rest and renames the file into place. Until then the old file stays; a replacement dropped without `commit` removes its temporary file.
class Replacement {
 public:
  static error::Result<Replacement> begin(const std::filesystem::path& path, std::optional<mode_t> mode = std::nullopt);
  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  std::string& buffer() { return buffer_; }
  error::Status spill();
  // Writes the buffer, then `bytes`, without copying them into the buffer.
  error::Status write(std::string_view bytes);
  error::Status commit();

 private:
  Replacement(int fd, std::filesystem::path temp, std::filesystem::path destination);
  error::Status write_out(std::string_view bytes);

  int fd_ = -1;  // closed by `commit` or the destructor, whose results differ
  std::filesystem::path temp_;
  std::filesystem::path destination_;
  std::string buffer_;
  bool done_ = false;
};

// Writes all of the text to the stream and flushes it, so lines to standard output and standard
// error keep their order for whoever reads both; the stream is locked meanwhile, so that the text
// stays whole among other threads' writes. The one way text goes to standard output or error.
// Error: the system's message of a short write or a failed flush (callers that cannot report it
// ignore it).
error::Status write_stream(std::FILE* stream, std::string_view text);

// The system's temporary directory (from TMPDIR and its kin, else /tmp).
error::Result<std::filesystem::path> temp_dir();
// A new, empty directory of its own under the system's temporary directory, named after `prefix`.
error::Result<std::filesystem::path> create_temp_dir(std::string_view prefix);

// What a directory listing does with an entry it cannot read.
enum class Unreadable { Fail, Skip };

// The paths of a directory's entries (the directory joined with each name), in the order the file
// system lists them. A listing that cannot be opened fails with the system's error; so does one
// that cannot be read on, unless `unreadable` is Skip: then what cannot be read is passed over and
// the listing goes on.
error::Result<std::vector<std::filesystem::path>> list_dir(const std::filesystem::path& dir,
                                                           Unreadable unreadable = Unreadable::Fail);

// The directories a walk has entered, by device and inode, so that a walk following symbolic
// links enters each directory once and a link back to an ancestor cannot loop.
class VisitedDirs {
 public:
  // True the first time the directory (links followed) is seen. A directory that cannot be
  // examined counts as new: the walk's own listing then reports the problem.
  bool first_visit(const std::filesystem::path& dir);

 private:
  std::set<std::pair<dev_t, ino_t>> seen_;
};

// The entries below `dir` that `keep` accepts, depth first in listing order. Links are followed and
// each directory (by device and inode) is entered once; a directory is entered unless `enter`,
// given its path, refuses, and is never itself kept. A `dir` that is not a directory gives
// nothing; a listing that fails ends the walk with its error.
error::Result<std::vector<std::filesystem::path>> walk(const std::filesystem::path& dir,
                                                       const std::function<bool(const std::filesystem::path&)>& enter,
                                                       const std::function<bool(const std::filesystem::path&)>& keep);

// The entries directly in `dir` (files, directories or links alike) whose name ends in "." and
// exactly `extension`, with something before that dot, in the order the directory lists them. A
// directory that does not exist gives none; one that cannot be listed is an error.
error::Result<std::vector<std::filesystem::path>> entries_with_extension(const std::filesystem::path& dir,
                                                                       std::string_view extension);

}  // namespace korvex_common::files
