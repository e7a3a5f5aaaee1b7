/*
 * Finds, creates, locks and tidies a package's build directory. place_for picks a base directory
 * and a relative path below it. open_created creates the base, then the relative part under it,
 * and reports a symbolic link on the way as the error. create and hold both go through these two,
 * and hold then takes the lock file inside the opened directory. remove_files, clear and keep take
 * a directory path that is already known: they remove stale files without entering links, empty
 * everything but the lock, and copy reports out to the output directory.
 */
#include "korvex/adapters/build_dir.hpp"

#include <fmt/format.h>

#include "korvex_common/file_lock.hpp"
#include "korvex_common/paths.hpp"

namespace korvex::adapters::build_dir {
namespace {

namespace error = korvex_common::error;
namespace files = korvex_common::files;
namespace paths = korvex_common::paths;
using korvex_common::paths::lossy_text;

// A name that stays one or more plain directories below where it is joined.
bool stays_below(const fs::path& name) {
  // Every component must be a plain name: "@acme/calc" passes, while "", "/abs", "a/../../b" and a
  // trailing slash (an empty last part) fail.
  if (name.empty() || name.is_absolute()) return false;
  for (const auto& part : name) {
    if (part == "." || part == ".." || part.empty()) return false;
  }
  return true;
}

// Where a build directory lies: `relative` below `base`, a directory korvex made or was given
// (the one that holds the runs directory, or the output directory). Links are followed up to
// `base` only.
struct Place {
  fs::path base;
  fs::path relative;
  fs::path dir() const { return base / relative; }
};

Place place_for(const AdapterRequest& request) {
  const auto run = request.env.find("KORVEX_RUN_DIR");
  // Without a run directory, or with a project or package name that would leave builds/, the build
  // stays in the output directory.
  if (run == request.env.end() || run->second.empty() || !stays_below(request.project) ||
      !stays_below(request.package)) {
    return {request.output, "build"};
  }
  fs::path run_dir = fs::path(run->second).lexically_normal();
  // A trailing separator leaves an empty filename, and dropping it makes the two parent steps land
  // right: "t/korvex/runs/R/" becomes "t/korvex/runs/R", which gives base "t/korvex".
  if (!run_dir.has_filename()) run_dir = run_dir.parent_path();
  fs::path base = run_dir.parent_path().parent_path();
  // A relative run directory of one or two parts, such as "runs/R", has no grandparent, so the
  // current directory stands in.
  if (base.empty()) base = ".";
  return {std::move(base), fs::path("builds") / request.project / request.package};
}

// The build directory, created, and open.
Result<files::OwnedFd> open_created(const Place& at) {
  // The base is created as an ordinary path; only the part below it is created with links refused.
  KORVEX_TRY(error::with_context(files::create_dirs(at.base), "create " + lossy_text(at.base)));
  auto opened = files::create_dirs_below(at.base, at.relative);
  if (opened) return opened;
  // When the creation fails, a symbolic link found on the way is named in the error in preference
  // to the underlying failure.
  if (auto link = files::first_link_below(at.base, at.relative)) {
    return error::fail(lossy_text(*link) + " is a symbolic link; korvex keeps its build directories itself");
  }
  return std::unexpected(std::move(opened.error()).context("create " + lossy_text(at.dir())));
}

}  // namespace

Result<fs::path> create(const AdapterRequest& request) {
  const Place at = place_for(request);
  // The opened descriptor only proves the directory was made without links; it is not kept.
  KORVEX_TRY(open_created(at));
  return at.dir();
}

Result<files::OwnedFd> hold(const AdapterRequest& request, std::uint64_t limit_secs,
                            const std::function<void(const std::string&)>& waiting) {
  const Place at = place_for(request);
  KORVEX_TRY_ASSIGN(const files::OwnedFd dir, open_created(at));
  // The line is built before locking so that the waiting callback and the timeout error share one
  // text.
  const std::string line = fmt::format("waiting for the build directory of {}/{}, in use by another korvex run",
                                       request.project, request.package);
  KORVEX_TRY_ASSIGN(auto lock, error::with_context(korvex_common::file_lock::lock_in(dir.get(), LOCK_NAME, limit_secs,
                                                                                      [&] { waiting(line); }),
                                                   "lock " + lossy_text(at.dir() / LOCK_NAME)));
  // An empty lock result means the limit passed while the lock was still held elsewhere; the line
  // becomes the error's context.
  if (!lock) return std::unexpected(error::Error(fmt::format("still in use after {}s", limit_secs)).context(line));
  return std::move(*lock);
}

Status remove_files(const fs::path& dir, const std::function<bool(const fs::path&)>& stale) {
  // Anything but a directory, a missing path included, leaves nothing to remove.
  if (files::entry_type(dir) != fs::file_type::directory) return {};
  // Links are passed over, whatever they name: one to a directory is not entered.
  const auto no_link = [](const fs::path& subdir) { return !files::is_symlink(subdir); };
  const auto is_stale = [&](const fs::path& file) {
    return !files::is_symlink(file) && files::is_file(file) && stale(file.lexically_relative(dir));
  };
  // All stale files are listed before any is removed, so the walk never sees its directory change.
  KORVEX_TRY_ASSIGN(const std::vector<fs::path> doomed,
                    error::with_context(files::walk(dir, no_link, is_stale), "list " + lossy_text(dir)));
  for (const auto& file : doomed) {
    KORVEX_TRY(error::with_context(files::remove(file), "remove " + lossy_text(file)));
  }
  return {};
}

Status clear(const fs::path& dir) {
  KORVEX_TRY_ASSIGN(const std::vector<fs::path> entries,
                    error::with_context(files::list_dir(dir), "list " + lossy_text(dir)));
  for (const auto& entry : entries) {
    // The lock stays with its holder: a new file of that name would be free to another run.
    if (entry.filename() == LOCK_NAME) continue;
    KORVEX_TRY(error::with_context(files::remove_all(entry), "remove " + lossy_text(entry)));
  }
  return {};
}

Status keep(const fs::path& build, const std::vector<fs::path>& reports, const fs::path& output) {
  // A build inside the output directory already leaves its reports there.
  if (paths::starts_with(build, output)) return {};
  for (const auto& report : reports) {
    // A report outside the build directory, or the build directory itself, is kept under its file
    // name at the top of the output directory.
    fs::path relative = paths::strip_prefix(report, build).value_or(report.filename());
    if (relative.empty()) relative = report.filename();
    const fs::path kept = output / relative;
    KORVEX_TRY(error::with_context(files::create_dirs(kept.parent_path()), "create " + lossy_text(kept.parent_path())));
    KORVEX_TRY(error::with_context(files::copy_file(report, kept), "keep " + lossy_text(report)));
  }
  return {};
}

}  // namespace korvex::adapters::build_dir
