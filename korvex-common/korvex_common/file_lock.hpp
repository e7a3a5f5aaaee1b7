// Exclusive advisory locks (flock) on a file, taken under a time limit: for work that two
// processes must not do in one place at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "korvex_common/error.hpp"
#include "korvex_common/files.hpp"

namespace korvex_common::file_lock {

// How long a lock that another process holds is left before it is tried again.
inline constexpr std::chrono::milliseconds RETRY_INTERVAL{100};

// Takes the exclusive lock of the file `name` in the open directory `dir`, creating the file (mode
// 0666 before the umask) when it is missing; a symbolic link there is not followed. While another
// holds it, `on_wait` is called once and the lock is tried again every RETRY_INTERVAL until
// `limit_secs` whole seconds have passed (0: one try). Returns the descriptor, which holds the lock
// until it is closed (or the process ends); nullopt when the limit passed first or an interrupt was
// noted meanwhile (interrupt::requested). A lock file removed or replaced while it was waited for is
// opened again, so that two holders never hold different files of one name. Error: the operating
// system's error alone.
error::Result<std::optional<files::OwnedFd>> lock_in(int dir, const std::string& name, std::uint64_t limit_secs,
                                                     const std::function<void()>& on_wait);

}  // namespace korvex_common::file_lock
