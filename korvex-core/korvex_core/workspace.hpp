// Docker compose scopes: booting the services a scope names, publishing where they listen (the
// process environment and `env.json`), and tearing them down again.
//
// Two process-wide collections, each behind its own lock, remember what was booted: the names of
// the scopes booted since the last successful teardown (so a scope is booted once) and the compose
// files handed to `up` by those boots (what teardown takes down). They outlive configuration roots.
// No lock is held across a docker command.
//
// Every docker command runs in the workspace root with a time limit (info 30 s, `compose up` 600 s,
// `compose port` 30 s, `compose down` 120 s) and in a process group of its own, killed at the limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "korvex_common/error.hpp"

namespace korvex_core::workspace {

namespace fs = std::filesystem;
using korvex_common::error::Result;
using korvex_common::error::Status;

// One reachable service of a booted scope.
struct ServiceEndpoint {
  std::string project;  // key of the configuration's projects map
  std::string service;  // key of the project's services map (not the compose service name)
  std::string kind;     // the service's kind, "http" when unset
  std::string host;
  std::uint16_t port = 0;
  // "http://{host}:{port}" after a boot, for kind "http" only; from the environment: the _URL
  // variable as it stands.
  std::optional<std::string> url;
  bool operator==(const ServiceEndpoint&) const = default;
};

// (project, service key) -> endpoint.
using ServiceRegistry = std::map<std::pair<std::string, std::string>, ServiceEndpoint>;

// Makes the services of a scope reachable and returns their endpoints. For the runner, before an
// adapter of a package that needs the scope starts; call it as often as needed, a scope is booted
// once until the next successful teardown.
// - "none" (any ASCII case): nothing is booted; the endpoints of every configured service are
//   built from the environment (`load_registry_from_env` without a scope).
// - KORVEX_SKIP_DOCKER "1"/"true" (ASCII case ignored), or a scope booted already: the scope's
//   endpoints from the environment; no docker command.
// - Otherwise: `docker info`, then `docker compose -p P -f F... up -d --build --wait SVC...`, one
//   `docker compose ... port SVC PORT` per service (of a reply with one line per address family,
//   the IPv4 line; a reply without a published port is an error), the variables
//   KORVEX_<P>_<S>_HOST/_PORT/_URL set, `env.json` rewritten with this boot's endpoints, and the scope and its files recorded.
// The configuration is the workspace root's file as it stands at every call: read again whenever
// that file changed since it was last read (its size or modification time), else as read then.
// Errors: docker
// unavailable ("docker is not available; install Docker or set scope=none / KORVEX_SKIP_DOCKER=1"),
// an unknown scope, configuration errors, a failed or timed-out docker command. A failure after
// `up` succeeded still records the compose files, so the next teardown stops what was started.
Result<ServiceRegistry> boot_scope(std::string_view scope);

// Takes down everything booted since the last successful teardown (`docker compose ... down -v`
// over the recorded files) and then forgets it. For the runner after a phase that booted a scope,
// and for the driver once more at the end of a root. Nothing recorded: success without a command.
// KORVEX_SKIP_DOCKER set: forgets everything without a command. A failed `down` ("Docker teardown
// failed") keeps both collections, so a later call tries again.
Status teardown_scopes();

// Whether `docker info` could be started and exited with status zero within 30 seconds.
bool docker_available();

// The endpoints of a scope's services (every configured service when `scope` is absent or "none")
// from the variables an earlier boot exported: host defaults to "127.0.0.1", the port to the
// configured container port. Runs no docker command and writes nothing.
Result<ServiceRegistry> load_registry_from_env(std::optional<std::string_view> scope);

// Writes `env.json` (KORVEX_RUN_DIR/env.json, else ROOT/target/korvex/env.json): the entries,
// pretty-printed with two-space indentation and no trailing newline, "{}" when empty.
Status write_env_json(const fs::path& root, const std::map<std::string, nlohmann::json>& entries);

// "KORVEX_{PROJECT}_{SERVICE}", both upper-cased: the start of a service's _HOST, _PORT and _URL
// variables.
std::string endpoint_prefix(std::string_view project, std::string_view service_key);

// KORVEX_COMPOSE_PROJECT when set (even empty), else "korvex".
std::string compose_project();

// KORVEX_WORKSPACE_ROOT when it names a directory (made absolute), else the repository root.
Result<fs::path> workspace_root();

}  // namespace korvex_core::workspace
