/*
 * Builds a local command or a docker run invocation for an adapter request and hands it to
 * capture, which writes standard output and error to fresh log files and enforces the time limit.
 * In container mode, mapped rewrites host paths to MOUNT_POINT in arguments and environment
 * values. container_name gives docker run and remove_container the same name, so a container left
 * by a timed-out client can be found and removed.
 */
#include "korvex/adapters/process.hpp"

#include <fmt/format.h>

#include <thread>

#include "korvex_common/env.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/log.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"

namespace korvex::adapters::process {
namespace {

namespace proc = korvex_common::process;
namespace error = korvex_common::error;
using korvex_common::adapter::ExecutionMode;

using korvex_common::paths::lossy_text;

// The value as the container should see it: host paths mapped, loopback endpoints pointed at the
// host machine.
std::string container_env_value(const AdapterRequest& request, const std::string& value) {
  std::string out = mapped(request, value);
  const std::string host = std::string(HOST_ALIAS) + ":";
  out = korvex_common::text::replace_all(out, "127.0.0.1:", host);
  out = korvex_common::text::replace_all(out, "localhost:", host);
  return out;
}

Result<proc::Command> container_command(const AdapterRequest& request, const std::string& program,
                                        const std::vector<std::string>& args) {
  auto image = request.options.find("image");
  // A missing image, or one that is not a string, fails before anything is started.
  if (image == request.options.end() || !image->second.is_string()) {
    return error::fail("container execution requires options.image");
  }
  proc::Command command;
  auto& argv = command.argv;
  // --add-host maps HOST_ALIAS to the host gateway so the rewritten loopback values resolve; the
  // name comes from container_name so remove_container can target it; -w is the cwd as mapped
  // under MOUNT_POINT.
  argv = {"docker", "run", "--rm", "--init", "--add-host", std::string(HOST_ALIAS) + ":host-gateway", "--label",
          "korvex.run=" + korvex_common::env::var("KORVEX_RUN_ID").value_or(""), "--name", container_name(request),
          "-v", lossy_text(mount_root(request)) + ":" + std::string(MOUNT_POINT), "-w",
          mapped(request, lossy_text(request.cwd))};
  // The docker client gets the environment only through -e flags; command.cwd and command.env stay
  // unset, since they would apply to the client rather than the container.
  for (const auto& [key, value] : request.env) {
    argv.push_back("-e");
    argv.push_back(key + "=" + container_env_value(request, value));
  }
  argv.push_back(image->second.get<std::string>());
  argv.push_back(mapped(request, program));
  for (const auto& arg : args) argv.push_back(mapped(request, arg));
  return command;
}

// Local runs pass program and arguments unmapped, with the request's cwd and env set on the
// process itself.
proc::Command local_command(const AdapterRequest& request, const std::string& program,
                            const std::vector<std::string>& args) {
  proc::Command command;
  command.argv.push_back(program);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.cwd = request.cwd;
  for (const auto& [key, value] : request.env) command.env.emplace_back(key, value);
  return command;
}

// replace_extension swaps any existing extension: base "out/unit.log" gives "out/unit.stdout".
fs::path with_extension(fs::path base, const char* extension) { return base.replace_extension(extension); }

// A new log file in place of whatever was at the path, which a step before may have left there.
Result<korvex_common::files::OwnedFd> log_file(const fs::path& path) {
  return error::with_context(korvex_common::files::create_replacing(path), "create " + lossy_text(path));
}

}  // namespace

fs::path mount_root(const AdapterRequest& request) {
  // Climbs from root towards the filesystem root: for root /src/repo/pkg with /src/repo/.git it
  // returns /src/repo; the dir == parent check stops at "/", and an emptied relative path ends the
  // loop.
  for (fs::path dir = request.root; !dir.empty(); dir = dir.parent_path()) {
    if (korvex_common::files::is_dir(dir / ".git")) return dir;
    if (dir == dir.parent_path()) break;
  }
  return request.root;
}

std::string mapped(const AdapterRequest& request, std::string_view text) {
  std::string out(text);
  if (request.execution == ExecutionMode::Container) {
    out = korvex_common::text::replace_all(out, lossy_text(mount_root(request)), MOUNT_POINT);
  }
  return out;
}

std::string container_name(const AdapterRequest& request) {
  std::string name = fmt::format("korvex-{}-{}-{}-{}", korvex_common::env::var("KORVEX_RUN_ID").value_or(""),
                                 request.project, request.package, request.phase);
  // Each byte outside [A-Za-z0-9_.-] becomes '_', so a package "@scope/calc" yields "_scope_calc",
  // and each byte of a non-ASCII character becomes its own '_'.
  for (char& c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '.' || c == '-';
    if (!allowed) c = '_';
  }
  return name;
}

void remove_container(const AdapterRequest& request) {
  const std::string name = container_name(request);
  proc::Command command;
  command.argv = {"docker", "rm", "-f", name};
  std::string why;
  // A client ended while the engine was still creating the container leaves one that appears a
  // moment later, so a removal that finds none looks again for a while.
  for (int attempt = 0; attempt < CONTAINER_REMOVAL_ATTEMPTS; ++attempt) {
    // Pauses fall only between attempts: six attempts wait at most five times 500 ms.
    if (attempt > 0) std::this_thread::sleep_for(CONTAINER_REMOVAL_PAUSE);
    auto removed = proc::output_with_limit(command, CONTAINER_REMOVAL_LIMIT_SECS);
    // A failure to start, a time-out (empty inner value) or a non-zero exit records why and stops
    // retrying.
    if (!removed || !*removed || !(*removed)->exit.success()) {
      why = !removed ? removed.error().alternate()
            : !*removed ? fmt::format("no answer within {}s", CONTAINER_REMOVAL_LIMIT_SECS)
                        : korvex_common::text::lossy_utf8((*removed)->err);
      break;
    }
    // docker prints the name of what it removed, and "No such container" for nothing.
    if (korvex_common::text::lossy_utf8((*removed)->out).find(name) != std::string::npos) return;
    if (korvex_common::text::lossy_utf8((*removed)->err).find("No such container") == std::string::npos) return;
  }
  if (why.empty()) return;  // never there: the client ended before it asked for one
  korvex_common::log::warn("korvex::adapters::process", "could not remove container", {{"name", name}, {"error", why}});
}

Result<bool> run(const AdapterRequest& request, const std::string& program, const std::vector<std::string>& args,
                 const std::string& log_name, std::uint64_t limit_secs) {
  proc::Command command;
  const bool container = request.execution == ExecutionMode::Container;
  if (container) {
    KORVEX_TRY_ASSIGN(command, container_command(request, program, args));
  } else {
    command = local_command(request, program, args);
  }
  command.stdin_data.reset();
  command.stdin_file.reset();  // /dev/null
  auto exited = capture(std::move(command), request.output / log_name, limit_secs, Group::Shared);
  // Killing the client at the limit does not stop its container.
  if (!exited && container) remove_container(request);
  return exited;
}

Result<bool> capture(proc::Command command, const fs::path& log_base, std::uint64_t limit_secs, Group group) {
  // A base with no relative part, such as "" or "/", leaves no file name to extend and is refused.
  if (!log_base.has_relative_path()) return error::fail("log directory");
  fs::path parent = log_base.parent_path();
  if (!parent.empty()) KORVEX_TRY(korvex_common::files::create_dirs(parent));
  // Both log files are created, replacing old ones, before the process starts, so a failed
  // creation starts nothing.
  KORVEX_TRY_ASSIGN(const auto out, log_file(with_extension(log_base, "stdout")));
  KORVEX_TRY_ASSIGN(const auto err, log_file(with_extension(log_base, "stderr")));

  command.group = group;
  auto child = proc::spawn(command, out.get(), err.get());
  if (!child) return std::unexpected(std::move(child.error()).context("start test process"));

  KORVEX_TRY_ASSIGN(const proc::LimitedExit ended, proc::status_with_limit(*child, limit_secs));
  // The process exited within the limit: true only for status 0.
  if (ended.exit) return ended.exit->success();
  if (ended.group_kill) {
    // If the group kill could not even be started, that error is returned instead of the time-out
    // message.
    KORVEX_TRY(*ended.group_kill);
    if (!(*ended.group_kill)->success()) {
      korvex_common::log::warn("korvex::adapters::process", "could not terminate process group",
                               {{"pid", std::to_string(child->id())}});
    }
  }
  return error::fail(fmt::format("test process exceeded {}s; see {}", limit_secs, lossy_text(log_base)));
}

}  // namespace korvex::adapters::process
