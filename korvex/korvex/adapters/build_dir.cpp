#include "korvex/adapters/build_dir.hpp"

#include <vector>

#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"

namespace korvex::adapters::build_dir {
namespace {

namespace error = korvex_common::error;
namespace files = korvex_common::files;
using korvex_common::paths::lossy_text;

// A name that stays one or more plain directories below where it is joined.
bool stays_below(const fs::path& name) {
  if (name.empty() || name.is_absolute()) return false;
  for (const auto& part : name) {
    if (part == "." || part == ".." || part.empty()) return false;
  }
  return true;
}

}  // namespace

fs::path for_package(const AdapterRequest& request) {
  const auto run = request.env.find("KORVEX_RUN_DIR");
  if (run == request.env.end() || run->second.empty() || !stays_below(request.project) ||
      !stays_below(request.package)) {
    return request.output / "build";
  }
  fs::path run_dir = fs::path(run->second).lexically_normal();
  if (!run_dir.has_filename()) run_dir = run_dir.parent_path();
  return run_dir.parent_path() / "builds" / request.project / request.package;
}

error::Status remove_files(const fs::path& dir, const std::function<bool(const fs::path&)>& stale) {
  if (files::entry_type(dir) != fs::file_type::directory) return {};
  // Links are passed over, whatever they name: one to a directory is not entered.
  const auto no_link = [](const fs::path& subdir) { return !files::is_symlink(subdir); };
  const auto is_stale = [&](const fs::path& file) {
    return !files::is_symlink(file) && files::is_file(file) && stale(file.lexically_relative(dir));
  };
  KORVEX_TRY_ASSIGN(const std::vector<fs::path> doomed,
                    error::with_context(files::walk(dir, no_link, is_stale), "list " + lossy_text(dir)));
  for (const auto& file : doomed) {
    KORVEX_TRY(error::with_context(files::remove(file), "remove " + lossy_text(file)));
  }
  return {};
}

}  // namespace korvex::adapters::build_dir
