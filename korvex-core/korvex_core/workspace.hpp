// Docker compose scopes: booting the services a scope names, exporting their endpoints, and tearing
// them down. This first cut holds only the docker check that planning needs.
#pragma once

namespace korvex_core::workspace {

// Whether `docker info` could be started and exited with status zero (within 30 seconds; a daemon
// that does not answer by then counts as unavailable).
bool docker_available();

}  // namespace korvex_core::workspace
