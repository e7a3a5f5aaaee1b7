#include "korvex/adapters/build_dir.hpp"

#include <system_error>
#include <vector>

#include "korvex_common/paths.hpp"

namespace korvex::adapters::build_dir {
namespace {

namespace error = korvex_common::error;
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
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return {};
  std::vector<fs::path> doomed;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec)) continue;
    if (stale(it->path().lexically_relative(dir))) doomed.push_back(it->path());
  }
  if (ec) return std::unexpected(error::os_error("list " + lossy_text(dir), ec));
  for (const auto& file : doomed) {
    if (!fs::remove(file, ec) && ec) return std::unexpected(error::os_error("remove " + lossy_text(file), ec));
  }
  return {};
}

}  // namespace korvex::adapters::build_dir
