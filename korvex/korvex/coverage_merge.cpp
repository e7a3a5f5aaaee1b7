/*
 * Writes one LCOV output from the tracefiles read out of a list of files. With no files the output
 * is left untouched, and with one the file is copied byte for byte. With several, the tracefiles
 * are rendered into a buffer sized from the inputs, then written in one go.
 */
#include "korvex/coverage_merge.hpp"

#include <fmt/format.h>

#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"

namespace korvex::coverage {

using korvex_common::paths::lossy_text;

Status write_merged(const std::vector<fs::path>& files, const std::vector<const Tracefile*>& tracefiles,
                    const fs::path& output) {
  // Returns before any write, so an existing output stays unchanged.
  if (files.empty()) return {};
  if (files.size() == 1) {
    // The single-file path copies bytes and never looks at `tracefiles`.
    if (auto copied = korvex_common::files::copy_file(files.front(), output); !copied) {
      const std::string what = fmt::format("copy {} to {}", lossy_text(files.front()), lossy_text(output));
      return std::unexpected(std::move(copied.error()).context(what));
    }
    return {};
  }
  std::string out;
  // About as large as its inputs together: room made once rather than grown into.
  std::uintmax_t inputs = 0;
  // A size that cannot be read counts as 0; the total is only a reservation hint.
  for (const fs::path& file : files) inputs += korvex_common::files::file_size(file).value_or(0);
  out.reserve(static_cast<std::size_t>(inputs));
  // The merged text comes from `tracefiles` alone; `files` serve only for sizing here.
  render(tracefiles, out);
  if (auto written = korvex_common::files::write_bytes(output, out); !written) {
    return std::unexpected(std::move(written.error()).context("write concatenated lcov"));
  }
  return {};
}

}  // namespace korvex::coverage
