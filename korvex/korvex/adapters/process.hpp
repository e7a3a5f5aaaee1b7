// Runs one external command for an adapter under a time limit, locally or in a docker container,
// with its standard output and error written straight into two log files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "korvex_common/adapter.hpp"
#include "korvex_common/error.hpp"
#include "korvex_common/process.hpp"

namespace korvex::adapters::process {

namespace fs = std::filesystem;
using korvex_common::adapter::AdapterRequest;
using korvex_common::error::Result;
using korvex_common::process::Group;

// Docker's documented name for the host machine, as seen from inside a container.
inline constexpr std::string_view HOST_ALIAS = "host.docker.internal";
// The limit of every toolchain command.
inline constexpr std::uint64_t TOOLCHAIN_LIMIT_SECS = korvex_common::adapter::DEFAULT_LIMIT_SECS;

// Where a container sees the directory of `mount_root`.
inline constexpr std::string_view MOUNT_POINT = "/workspace";
// The limit of `docker rm -f` when a container is removed.
inline constexpr std::uint64_t CONTAINER_REMOVAL_LIMIT_SECS = 60;
// How often, and how far apart, removal looks for a container that is not there yet.
inline constexpr int CONTAINER_REMOVAL_ATTEMPTS = 6;
inline constexpr std::chrono::milliseconds CONTAINER_REMOVAL_PAUSE{500};

// The directory mounted at MOUNT_POINT: the request's root when it holds a `.git` directory, else
// its nearest ancestor that does, else the root unchanged. Not made canonical.
fs::path mount_root(const AdapterRequest& request);

// In container execution, `text` with every occurrence of the mount root's text replaced by
// "/workspace" (plain text replacement); in local execution, `text` unchanged.
std::string mapped(const AdapterRequest& request, std::string_view text);

// The name of the request's container: "korvex-{run id}-{project}-{package}-{phase}", every
// character that a container name cannot hold made "_". The run id is `KORVEX_RUN_ID`.
std::string container_name(const AdapterRequest& request);

// Removes the request's container (`docker rm -f`, at most CONTAINER_REMOVAL_LIMIT_SECS): for when
// its `docker run` client was ended early, which leaves the container running. The engine may still
// be creating it: while docker finds none, it looks again (CONTAINER_REMOVAL_ATTEMPTS times,
// CONTAINER_REMOVAL_PAUSE apart). A container never found is no failure; any other is logged as a
// warning and otherwise ignored.
void remove_container(const AdapterRequest& request);

// Runs one toolchain command of the request (locally, or through `docker run` of
// `options.image`) with standard input from /dev/null, logs under `output/log_name`, a limit of
// `limit_secs` and no process group of its own. True when it (or the docker client) exited with 0.
// A docker client ended at the limit has its container removed.
Result<bool> run(const AdapterRequest& request, const std::string& program, const std::vector<std::string>& args,
                 const std::string& log_name, std::uint64_t limit_secs = TOOLCHAIN_LIMIT_SECS);

// Starts the prepared command with its standard output in `log_base`.stdout and its standard
// error in `log_base`.stderr (any extension of the base replaced), in a process group of its own
// for Group::Own, and gives it `limit_secs` whole seconds (korvex_common::process's
// `status_with_limit`: past them it is killed, with its whole group for Group::Own). True when it
// exited with status 0. A time-out is the error "test process exceeded {limit}s; see {log_base}",
// or the error of a `kill` that could not be started for the group (which has had SIGKILL all the
// same); a `kill` that ran and failed is logged as a warning.
Result<bool> capture(korvex_common::process::Command command, const fs::path& log_base, std::uint64_t limit_secs,
                     Group group);

}  // namespace korvex::adapters::process
