/*
 * Wraps POSIX and std::filesystem calls so that each failure becomes an error::Result carrying the
 * operating system's message. Reads open the file without blocking and check through the
 * descriptor that it is a regular file. They then go through read_fd, or a bounded loop, into one
 * string. Writes go through Replacement: a new file under a hidden temporary name beside the
 * destination, recorded with the interrupt handler, filled with buffered writes, then flushed,
 * closed and renamed over the destination on commit. Its destructor removes the temporary file
 * unless commit finished. Directory listing and walking, with loops cut by device and inode,
 * complete the set.
 */
#include "korvex_common/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>

#include "korvex_common/interrupt.hpp"
#include "korvex_common/text.hpp"

namespace korvex_common::files {

namespace {

// The operating system's words for the error of a std::filesystem call, as error::os_message
// gives them for an errno value.
std::string os_message(const std::error_code& ec) {
  // Both categories hold an errno value, so these errors read the same as errno-based failures;
  // other categories keep their own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return error::os_message(ec.value());
  }
  return ec.message();
}

// A std::filesystem call given an error code, `call(ec)`: its value (none for a void call), or the
// operating system's message alone.
template <class Call>
auto checked(Call call) {
  using Value = std::invoke_result_t<Call&, std::error_code&>;
  // The error_code overloads set ec instead of throwing; it starts clear so any set value comes
  // from this call.
  std::error_code ec;
  if constexpr (std::is_void_v<Value>) {
    call(ec);
    if (ec) return error::Status(error::fail(os_message(ec)));
    return error::Status();
  } else {
    // The value is kept only when ec stays clear; on error it is dropped and only the message
    // survives.
    Value value = call(ec);
    if (ec) return error::Result<Value>(error::fail(os_message(ec)));
    return error::Result<Value>(std::move(value));
  }
}

// A failed read passes through unchanged; only content that was read is checked for UTF-8.
error::Result<std::string> utf8_only(error::Result<std::string> content) {
  if (content && !text::is_utf8(*content)) return error::fail("stream did not contain valid UTF-8");
  return content;
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  // Without this check a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    reset();
    // other is left at -1, so its own reset closes nothing and the descriptor is closed once.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OwnedFd::reset() {
  // A negative value means nothing is held; setting -1 afterwards makes a second reset a no-op.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// What one read of the descriptor gives (0 at its end), on after an interrupted read.
error::Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
  // Only EINTR leads to another read; any other error ends with the system's message.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return error::fail(error::os_message(errno));
  }
}

constexpr std::size_t READ_CHUNK = 65536;

}  // namespace

error::Result<std::string> read_fd(int fd, std::size_t expected) {
  // Read straight into a buffer of the expected size, and then on into a small one until the end:
  // a file of tens of megabytes is copied once and never reallocated (nor first filled with zeros).
  std::string content;
  std::optional<error::Error> failure;
  std::size_t got = 0;
  // The callback's return value becomes the string's length, so a short read leaves content
  // exactly got bytes long with no trailing zeros.
  content.resize_and_overwrite(expected, [&](char* buffer, std::size_t size) {
    while (got < size) {
      auto n = read_some(fd, buffer + got, size - got);
      if (!n) {
        failure = std::move(n.error());
        break;
      }
      // End of file before the expected size: the file shrank since its size was taken.
      if (*n == 0) break;
      got += *n;
    }
    return got;
  });
  if (failure) return std::unexpected(std::move(*failure));
  // Fewer bytes than expected means the end was already met; e.g. expected 100, got 60 returns
  // those 60 bytes without another read.
  if (got < expected) return content;
  // Reaching the expected size does not prove the end: the file may have grown. With expected 0
  // the first loop reads nothing, and everything comes through this 64 KiB stack buffer.
  char buffer[READ_CHUNK];
  for (;;) {
    KORVEX_TRY_ASSIGN(const std::size_t n, read_some(fd, buffer, sizeof buffer));
    if (n == 0) return content;
    content.append(buffer, n);
  }
}

namespace {

// The file opened for reading without waiting (a named pipe would wait for a writer) and examined
// through the descriptor, so that what is read is what was examined.
error::Result<OwnedFd> open_regular(const std::filesystem::path& path, struct stat& info) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return error::fail(error::os_message(errno));
  if (::fstat(fd.get(), &info) != 0) return error::fail(error::os_message(errno));
  // A directory is reported with EISDIR's system wording; every other non-regular type gets a
  // plain message.
  if (S_ISDIR(info.st_mode)) return error::fail(error::os_message(EISDIR));
  if (!S_ISREG(info.st_mode)) return error::fail("not a regular file");
  return fd;
}

}  // namespace

error::Result<std::string> read_bytes(const std::filesystem::path& path) {
  struct stat info {};
  KORVEX_TRY_ASSIGN(const OwnedFd fd, open_regular(path, info));
  // st_size only sizes the first buffer; read_fd still reads past it if the file grew.
  return read_fd(fd.get(), static_cast<std::size_t>(info.st_size));
}

error::Result<std::string> read_tail(const std::filesystem::path& path, std::size_t max_bytes) {
  struct stat info {};
  KORVEX_TRY_ASSIGN(const OwnedFd fd, open_regular(path, info));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Seeks to the last max_bytes: size 1000 and max 300 seek to offset 700 and expect 300 bytes. A
  // file at or under the limit is read from its start.
  if (size > max_bytes && ::lseek(fd.get(), static_cast<off_t>(size - max_bytes), SEEK_SET) < 0) {
    return error::fail(error::os_message(errno));
  }
  auto bytes = read_fd(fd.get(), static_cast<std::size_t>(std::min<std::uint64_t>(size, max_bytes)));
  // A file that grew while it was read gives its new end, still bounded.
  if (bytes && bytes->size() > max_bytes) bytes->erase(0, bytes->size() - max_bytes);
  return bytes;
}

error::Result<std::optional<std::string>> read_at_most(const std::filesystem::path& path, std::size_t max_bytes) {
  struct stat info {};
  KORVEX_TRY_ASSIGN(const OwnedFd fd, open_regular(path, info));
  // Too large by its size: an empty optional, a success without content, told apart from an error.
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return std::optional<std::string>();
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[READ_CHUNK];
  // A file that grows meanwhile is given up as soon as it holds more than the limit.
  while (content.size() <= max_bytes) {
    KORVEX_TRY_ASSIGN(const std::size_t n, read_some(fd.get(), buffer, sizeof buffer));
    if (n == 0) return std::optional<std::string>(std::move(content));
    content.append(buffer, n);
  }
  return std::optional<std::string>();
}

error::Result<std::string> read_head(const std::filesystem::path& path, std::size_t max_bytes) {
  struct stat info {};
  KORVEX_TRY_ASSIGN(const OwnedFd fd, open_regular(path, info));
  // Sized to the limit, then trimmed to what was read; max_bytes 0 returns an empty string without
  // reading.
  std::string bytes(max_bytes, '\0');
  std::size_t got = 0;
  // Stops at max_bytes even when the file goes on, so only the first bytes are returned.
  while (got < max_bytes) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, max_bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error::fail(error::os_message(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

error::Result<std::string> read_utf8(const std::filesystem::path& path) { return utf8_only(read_bytes(path)); }

error::Result<std::string> read_stdin_utf8() { return utf8_only(read_fd(STDIN_FILENO)); }

// stat follows links, so a dangling link counts as missing, as does any other stat failure.
bool exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Follows links: the device of the target, not of the link.
std::optional<dev_t> device_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_dev;
}

bool is_dir(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

error::Status create_dirs(const std::filesystem::path& dir) {
  // An existing directory is not an error for create_directories.
  return checked([&](std::error_code& ec) { std::filesystem::create_directories(dir, ec); });
}

error::Result<std::filesystem::path> canonical(const std::filesystem::path& path) {
  return checked([&](std::error_code& ec) { return std::filesystem::canonical(path, ec); });
}

error::Result<std::uintmax_t> file_size(const std::filesystem::path& path) {
  return checked([&](std::error_code& ec) { return std::filesystem::file_size(path, ec); });
}

error::Result<std::filesystem::path> weakly_canonical(const std::filesystem::path& path) {
  return checked([&](std::error_code& ec) { return std::filesystem::weakly_canonical(path, ec); });
}

error::Result<std::filesystem::path> current_dir() {
  return checked([](std::error_code& ec) { return std::filesystem::current_path(ec); });
}

error::Result<std::filesystem::path> read_link(const std::filesystem::path& link) {
  return checked([&](std::error_code& ec) { return std::filesystem::read_symlink(link, ec); });
}

std::optional<std::filesystem::file_type> entry_type(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
  // symlink_status does not follow links, so a link reports itself. A stat error, a missing path
  // and an unknown type all give nullopt alike.
  if (ec || status.type() == std::filesystem::file_type::not_found || status.type() == std::filesystem::file_type::none) {
    return std::nullopt;
  }
  return status.type();
}

// A missing path gives nullopt, which compares unequal to symlink.
bool is_symlink(const std::filesystem::path& path) { return entry_type(path) == std::filesystem::file_type::symlink; }

error::Result<OwnedFd> create_dirs_below(const std::filesystem::path& base, const std::filesystem::path& relative) {
  // Absolute paths and . or .. parts are refused before anything is created, so every step stays
  // below base.
  if (relative.is_absolute()) return error::fail("not a relative path");
  for (const auto& part : relative) {
    if (part == "." || part == "..") return error::fail("not a plain relative path");
  }
  OwnedFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return error::fail(error::os_message(errno));
  for (const auto& part : relative) {
    if (part.empty()) continue;  // a trailing separator
    // EEXIST is accepted so that existing directories are reused; an existing non-directory or
    // link under that name is then refused by the open below.
    if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return error::fail(error::os_message(errno));
    // O_NOFOLLOW makes a link at this name fail with the system's error instead of leading
    // elsewhere.
    OwnedFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return error::fail(error::os_message(errno));
    // Each step opens relative to the previous descriptor, so a path changed above base cannot
    // redirect later steps. An empty relative path returns base's own descriptor.
    dir = std::move(next);
  }
  return dir;
}

// Joins the parts of relative to base one at a time, stopping at the first link. A missing part
// ends the scan with nullopt, as does finding no link. base itself is not checked.
std::optional<std::filesystem::path> first_link_below(const std::filesystem::path& base,
                                                      const std::filesystem::path& relative) {
  std::filesystem::path at = base;
  for (const auto& part : relative) {
    if (part.empty()) continue;
    at /= part;
    const auto type = entry_type(at);
    if (!type) return std::nullopt;
    if (*type == std::filesystem::file_type::symlink) return at;
  }
  return std::nullopt;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  const bool same = std::filesystem::equivalent(a, b, ec);
  // An error, e.g. either path missing, counts as not the same.
  return !ec && same;
}

error::Result<std::filesystem::file_time_type> modified_time(const std::filesystem::path& path) {
  return checked([&](std::error_code& ec) { return std::filesystem::last_write_time(path, ec); });
}

error::Status remove(const std::filesystem::path& path) {
  return checked([&](std::error_code& ec) { std::filesystem::remove(path, ec); });
}

error::Status remove_all(const std::filesystem::path& path) {
  return checked([&](std::error_code& ec) { std::filesystem::remove_all(path, ec); });
}

// The source is checked to be regular, and to is replaced only on commit. A failure while reading
// or writing leaves to untouched, and the Replacement's destructor removes the partial copy. Mode:
// that of an existing regular file at to, not the source's.
error::Status copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat info {};
  KORVEX_TRY_ASSIGN(const OwnedFd source, open_regular(from, info));
  KORVEX_TRY_ASSIGN(Replacement copy, Replacement::begin(to));
  char chunk[READ_CHUNK];
  for (;;) {
    KORVEX_TRY_ASSIGN(const std::size_t n, read_some(source.get(), chunk, sizeof chunk));
    if (n == 0) return copy.commit();
    // write flushes any buffer and writes the chunk straight to the descriptor.
    KORVEX_TRY(copy.write(std::string_view(chunk, n)));
  }
}

error::Status rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return checked([&](std::error_code& ec) { std::filesystem::rename(from, to, ec); });
}

error::Status write_fd(int fd, std::string_view bytes) {
  // A partial write shortens the view, and the rest is written on the next turn; EINTR repeats the
  // same write.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return error::fail(error::os_message(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {
// What `Replacement::spill` lets gather before it writes.
constexpr std::size_t SPILL_AT = std::size_t{1} << 20;

// A hidden name beside `destination` for what will replace it, new at every call of this process.
std::filesystem::path temporary_beside(const std::filesystem::path& destination) {
  // One counter for the whole process; together with the pid the name differs between calls and
  // between running processes. A clash still left by pid reuse is met by create_beside's retry on
  // EEXIST.
  static std::atomic<unsigned> counter{0};
  // E.g. /d/a.txt in process 42 at its first call gives /d/.a.txt.42.0.tmp.
  return destination.parent_path() / ("." + destination.filename().native() + "." + std::to_string(::getpid()) + "." +
                                      std::to_string(counter++) + ".tmp");
}
}  // namespace

namespace {

// A new file under a temporary name beside `destination`, recorded for the interrupt handler to
// remove: its descriptor and its name. The name is new (O_EXCL), so nothing already there, a named
// pipe or a link, is opened.
error::Result<std::pair<OwnedFd, std::filesystem::path>> create_beside(const std::filesystem::path& destination,
                                                                       mode_t mode) {
  // Up to 100 names are tried, and only EEXIST leads to another try.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path temp = temporary_beside(destination);
    // Recorded before it exists, so no interrupt can fall between its creation and its recording.
    const bool recorded = interrupt::record_temporary(temp);
    // mode is reduced by the umask here.
    OwnedFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() >= 0) return std::pair{std::move(fd), std::move(temp)};
    const int err = errno;
    // Forgotten only if it was recorded, so a failed open leaves no record behind.
    if (recorded) interrupt::forget_temporary(temp);
    if (err != EEXIST) return error::fail(error::os_message(err));
  }
  // All 100 names were taken: reported as EEXIST.
  return error::fail(error::os_message(EEXIST));
}

}  // namespace

error::Result<Replacement> Replacement::begin(const std::filesystem::path& path, std::optional<mode_t> mode) {
  // Without mode the file starts at 0666 less the umask.
  KORVEX_TRY_ASSIGN(auto created, create_beside(path, mode ? *mode : 0666));
  // From here on the replacement removes the temporary file on every way out.
  Replacement replacement(created.first.release(), std::move(created.second), path);
  const int fd = replacement.fd_;
  if (mode) {
    // fchmod sets exactly the mode asked for, which the umask reduced at open. On failure the
    // replacement is destroyed and its temporary file removed.
    if (::fchmod(fd, *mode) != 0) return error::fail(error::os_message(errno));
  } else {
    struct stat existing;
    // lstat does not follow links, so only a regular file at the very name lends its mode;
    // otherwise the umask-reduced mode stays.
    if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
      // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
      if (::fchmod(fd, existing.st_mode & 07777) != 0) return error::fail(error::os_message(errno));
    }
  }
  return replacement;
}

Replacement::Replacement(int fd, std::filesystem::path temp, std::filesystem::path destination)
    : fd_(fd), temp_(std::move(temp)), destination_(std::move(destination)) {}

// The moved-from object gets fd -1 and done_ true, so its destructor neither closes nor removes
// the file that this one now owns.
Replacement::Replacement(Replacement&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temp_(std::move(other.temp_)),
      destination_(std::move(other.destination_)),
      buffer_(std::move(other.buffer_)),
      done_(std::exchange(other.done_, true)) {}

// After commit fd_ is -1 and done_ true, so this does nothing; otherwise the descriptor is closed
// and the temporary file unlinked with its interrupt record.
Replacement::~Replacement() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) {
    ::unlink(temp_.c_str());
    interrupt::forget_temporary(temp_);
  }
}

error::Status Replacement::write_out(std::string_view bytes) { return write_fd(fd_, bytes); }

error::Status Replacement::spill() {
  // Below SPILL_AT (1 MiB) nothing is written, and success is returned.
  if (buffer_.size() < SPILL_AT) return {};
  auto written = write_out(buffer_);
  buffer_.clear();
#if defined(__linux__)
  // The disk starts on what is written while the rest is made, so that `commit`'s flush waits for
  // the last of a large file only. A hint: where it is refused, the flush does all.
  if (written) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  return written;
}

error::Status Replacement::write(std::string_view bytes) {
  // Buffered bytes go first to keep their order, then bytes unbuffered; if the buffer's write
  // fails, bytes are not written.
  auto written = write_out(buffer_);
  buffer_.clear();
  if (!written) return written;
  return write_out(bytes);
}

error::Status Replacement::commit() {
  auto written = write_out(buffer_);
  buffer_.clear();
  if (!written) return written;
  // fsync puts the data on disk before the rename makes it visible under the destination's name.
  if (::fsync(fd_) != 0) return error::fail(error::os_message(errno));
  // fd_ is set to -1 before close, so the destructor never closes it again, even when close fails.
  const int closed = ::close(std::exchange(fd_, -1));
  if (closed != 0) return error::fail(error::os_message(errno));
  // rename replaces the destination in one step, so readers see the old file or the whole new one.
  // Any failure up to here leaves done_ false, so the destructor removes the temporary file and
  // the destination stays as it was.
  if (::rename(temp_.c_str(), destination_.c_str()) != 0) return error::fail(error::os_message(errno));
  done_ = true;
  interrupt::forget_temporary(temp_);
  return {};
}

error::Status write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  // No mode: the existing regular file's mode is kept.
  KORVEX_TRY_ASSIGN(Replacement replacement, Replacement::begin(path));
  KORVEX_TRY(replacement.write(bytes));
  return replacement.commit();
}

error::Status replace(const std::filesystem::path& path, std::string_view bytes, std::optional<mode_t> mode) {
  // A user's own file kept as a link (to a shared configuration, say) stays one.
  const std::filesystem::path destination = files::is_symlink(path) ? files::weakly_canonical(path).value_or(path) : path;
  KORVEX_TRY_ASSIGN(Replacement replacement, Replacement::begin(destination, mode));
  KORVEX_TRY(replacement.write(bytes));
  return replacement.commit();
}

// A new empty file (0666 less the umask) replaces path at once under its name, and its descriptor
// is returned for writing. Nothing is synced, and a failed rename unlinks the temporary file.
error::Result<OwnedFd> create_replacing(const std::filesystem::path& path) {
  KORVEX_TRY_ASSIGN(auto created, create_beside(path, 0666));
  auto& [fd, temp] = created;
  const int renamed = ::rename(temp.c_str(), path.c_str());
  // errno is taken before unlink, which could change it.
  const int err = errno;
  if (renamed != 0) ::unlink(temp.c_str());
  interrupt::forget_temporary(temp);
  if (renamed != 0) return error::fail(error::os_message(err));
  return std::move(fd);
}

error::Status replace_symlink(const std::filesystem::path& link, const std::filesystem::path& target) {
  struct stat existing;
  // A missing entry is fine; a file or directory under the name is refused with EEXIST and left
  // alone.
  if (::lstat(link.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) return error::fail(error::os_message(EEXIST));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path temp = temporary_beside(link);
    const bool recorded = interrupt::record_temporary(temp);
    if (::symlink(target.c_str(), temp.c_str()) != 0) {
      const int err = errno;
      if (recorded) interrupt::forget_temporary(temp);
      if (err == EEXIST) continue;
      return error::fail(error::os_message(err));
    }
    // The link is made under a temporary name and renamed over the old one, so the name always
    // exists, pointing to the old or the new target.
    const int renamed = ::rename(temp.c_str(), link.c_str());
    const int err = errno;
    if (renamed != 0) ::unlink(temp.c_str());
    if (recorded) interrupt::forget_temporary(temp);
    if (renamed != 0) return error::fail(error::os_message(err));
    return {};
  }
  return error::fail(error::os_message(EEXIST));
}

error::Status write_stream(std::FILE* stream, std::string_view text) {
  ::flockfile(stream);
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  const bool flushed = std::fflush(stream) == 0;
  // errno is taken before funlockfile, which could change it.
  const int err = errno;
  ::funlockfile(stream);
  if (!written || !flushed) return error::fail(error::os_message(err));
  return {};
}

error::Result<std::filesystem::path> temp_dir() {
  return checked([](std::error_code& ec) { return std::filesystem::temp_directory_path(ec); });
}

error::Result<std::filesystem::path> create_temp_dir(std::string_view prefix) {
  KORVEX_TRY_ASSIGN(const std::filesystem::path base, temp_dir());
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).native();
  // mkdtemp replaces the six X in place with unique characters and creates the directory with mode
  // 0700, so pattern now holds its path.
  if (::mkdtemp(pattern.data()) == nullptr) return error::fail(error::os_message(errno));
  return std::filesystem::path(pattern);
}

// With Unreadable::Fail the first read error ends the listing; otherwise errors are skipped, and
// 16 in a row return what was gathered. Entries come unsorted, in the order readdir gives them.
error::Result<std::vector<std::filesystem::path>> list_dir(const std::filesystem::path& dir, Unreadable unreadable) {
  // readdir rather than the directory iterator, which ends at the first read error.
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return error::fail(error::os_message(errno));
  std::vector<std::filesystem::path> entries;
  // The same failure again and again means the rest of the directory cannot be had.
  constexpr int kMaxFailuresInARow = 16;
  int failures_in_a_row = 0;
  while (failures_in_a_row < kMaxFailuresInARow) {
    // readdir returns nullptr both at the end and on error, and only errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      const int err = errno;
      if (err == 0) break;
      if (unreadable == Unreadable::Fail) {
        ::closedir(stream);
        return error::fail(error::os_message(err));
      }
      ++failures_in_a_row;
      continue;
    }
    // A successful read resets the count, so only failures in a row end the listing.
    failures_in_a_row = 0;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back(dir / name);
  }
  ::closedir(stream);
  return entries;
}

bool VisitedDirs::first_visit(const std::filesystem::path& dir) {
  struct stat info {};
  // stat follows links, so a directory reached through two paths counts once. One that cannot be
  // examined is always a first visit.
  if (::stat(dir.c_str(), &info) != 0) return true;
  return seen_.insert({info.st_dev, info.st_ino}).second;
}

namespace {

using Filter = std::function<bool(const std::filesystem::path&)>;

error::Status walk_into(const std::filesystem::path& dir, const Filter& enter, const Filter& keep, VisitedDirs& visited,
                        std::vector<std::filesystem::path>& out) {
  // A non-directory or an already visited directory adds nothing. is_dir follows links, so links
  // to directories are entered, and VisitedDirs stops the cycles they could make.
  if (!is_dir(dir) || !visited.first_visit(dir)) return {};
  KORVEX_TRY_ASSIGN(const std::vector<std::filesystem::path> entries, list_dir(dir));
  for (const auto& entry : entries) {
    // keep sees only what is not a directory: files, dangling links and other types.
    if (is_dir(entry)) {
      if (!enter(entry)) continue;
      // An error anywhere below stops the whole walk, and walk returns only that error.
      KORVEX_TRY(walk_into(entry, enter, keep, visited, out));
    } else if (keep(entry)) {
      out.push_back(entry);
    }
  }
  return {};
}

}  // namespace

error::Result<std::vector<std::filesystem::path>> walk(const std::filesystem::path& dir, const Filter& enter,
                                                       const Filter& keep) {
  VisitedDirs visited;
  std::vector<std::filesystem::path> out;
  // A dir that is not a directory gives an empty list. Entries are gathered depth first in
  // readdir's order.
  KORVEX_TRY(walk_into(dir, enter, keep, visited, out));
  return out;
}

error::Result<std::vector<std::filesystem::path>> entries_with_extension(const std::filesystem::path& dir,
                                                                       std::string_view extension) {
  namespace fs = std::filesystem;
  // exists follows links; a missing directory gives an empty list, not an error.
  if (!files::exists(dir)) return std::vector<fs::path>{};
  KORVEX_TRY_ASSIGN(std::vector<fs::path> entries, list_dir(dir));
  std::vector<fs::path> found;
  for (fs::path& entry : entries) {
    const std::string name = entry.filename().native();
    std::size_t dot = name.rfind('.');
    // extension is compared without its dot: "gz" matches "a.tar.gz", and a name like ".gz" with
    // its only dot first is skipped. Entry types are not checked.
    if (dot == std::string::npos || dot == 0 || std::string_view(name).substr(dot + 1) != extension) continue;
    found.push_back(std::move(entry));
  }
  return found;
}

}  // namespace korvex_common::files
