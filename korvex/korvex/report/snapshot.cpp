#include "korvex/report/snapshot.hpp"

#include "korvex/report/terminal.hpp"
#include "korvex_common/text.hpp"

namespace korvex::report::model {

std::string format_status_line(const ReportSnapshot& snapshot, std::size_t width) {
  std::string row = terminal::format_status_row(snapshot);
  if (row.size() <= width) return row;
  if (width <= 3) return std::string(width, '.');
  return row.substr(0, korvex_common::text::char_floor(row, width - 3)) + "...";
}

}  // namespace korvex::report::model
