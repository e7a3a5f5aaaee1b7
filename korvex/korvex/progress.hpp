// Whether the steps of a run print their progress lines and warnings: `--quiet` silences them.
#pragma once

namespace korvex::progress {

enum class Mode { Shown, Quiet };

constexpr Mode from_quiet(bool quiet) { return quiet ? Mode::Quiet : Mode::Shown; }

}  // namespace korvex::progress
