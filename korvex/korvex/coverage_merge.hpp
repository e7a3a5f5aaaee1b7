// Writing a merged LCOV file: several tracefiles become one record per source file, with counts
// summed and totals recomputed.
#pragma once

#include <filesystem>
#include <vector>

#include "korvex/tracefile.hpp"

namespace korvex::coverage {

// Writes `output` from `files` and the tracefiles read from them (the same order): none leaves
// `output` untouched, one is copied byte for byte, several are merged into one record per source
// file (whatever their test names, a last record without end_of_record included) with counts
// summed and totals recomputed. Errors: "copy {} to {}", "write concatenated lcov".
Status write_merged(const std::vector<fs::path>& files, const std::vector<const Tracefile*>& tracefiles,
                    const fs::path& output);

}  // namespace korvex::coverage
