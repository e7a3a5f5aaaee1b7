// `korvex update`: reinstalls the tool from its git repository or a local checkout by building it
// with CMake and installing it into the installation root the running executable came from.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "korvex/cli.hpp"
#include "korvex_common/error.hpp"

namespace korvex::update {

// The repository used when neither --repo nor KORVEX_REPO names one.
inline constexpr const char* DEFAULT_REPOSITORY = "https://github.com/korvex-dev/korvex.git";

// Checks `cmake --version` (and `git --version` for a git address), then, for a git address,
// clones `--branch` (else KORVEX_VERSION, else "main") into a temporary directory; configures,
// builds and installs the source (the clone, or the local checkout itself: a repository starting
// with "/", "./" or ".\") with the tools' output on the inherited streams, and removes its
// temporary directories, also when an interrupt ends it (status 130, once the running tool has
// ended). Unless quiet, prints "korvex update: {repo} @ {branch}" before and
// "korvex updated: {root}/bin/korvex" after. Returns 0, or an error: "cmake not found; ...",
// "git not found; ...", a repository starting with "-", a root that cannot be found (see
// cargo_install_root), a command that cannot start (context: the command), "korvex update failed"
// (a command exited with another status).
korvex_common::error::Result<int> run_update(const cli::UpdateCli& options);

// The installation root: CARGO_INSTALL_ROOT when non-empty; else the parent of INSTALL_DIR when
// non-empty ("INSTALL_DIR has no parent"); else from the running executable (context
// "current_exe"), see install_root_for_executable.
korvex_common::error::Result<std::filesystem::path> cargo_install_root();

// The root for an executable at `exe`: the parent of its directory when that is named `bin`,
// else its directory ("korvex binary has no parent directory", "install bin directory has no
// parent").
korvex_common::error::Result<std::filesystem::path> install_root_for_executable(const std::filesystem::path& exe);

// Whether the repository text names a local checkout rather than a git address.
bool is_local_checkout(const std::string& repository);

// The commands of one update, in order: for a git address the clone of `branch` into
// `scratch`/src, then configure, build and install of the source (build tree `scratch`/build)
// into `root`.
std::vector<std::vector<std::string>> update_commands(const std::string& repository, const std::string& branch,
                                                      const std::filesystem::path& scratch,
                                                      const std::filesystem::path& root);

}  // namespace korvex::update
