#include "korvex/adapters/cli.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "korvex/adapters/builtins.hpp"
#include "korvex_common/adapter.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/json_reader.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/platform.hpp"
#include "korvex_common/text.hpp"
#include "korvex_core/skipped_dirs.hpp"

namespace korvex::adapters {

namespace error = korvex_common::error;
namespace adapter = korvex_common::adapter;
using nlohmann::json;

namespace {

constexpr int MAX_DEPTH = 7;

Status write_stdout(const std::string& text) {
  ::flockfile(stdout);
  const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
  const int saved = errno;
  ::funlockfile(stdout);
  if (!ok) return error::fail(error::os_message(saved));
  return {};
}

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json describe(std::string_view name) {
  json out = json::object();
  out["execution"] = json::array({"local", "container"});
  out["name"] = std::string(name);
  out["operations"] = json::array({"describe", "discover", "run"});
  out["protocol"] = adapter::PROTOCOL_VERSION;
  return out;
}

Result<json> discover_answer(const builtins::Builtin& builtin, std::string_view input) {
  auto value = korvex_common::json_reader::parse_json(input);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object() || !value->contains("root") || !(*value)["root"].is_string()) {
    return error::fail("discovery root missing");
  }
  const fs::path root = (*value)["root"].get<std::string>();
  std::vector<std::string> found;
  if (auto scanned = discover(root, root, builtin.manifest_names, 0, found); !scanned) {
    return std::unexpected(std::move(scanned.error()));
  }
  json out = json::object();
  out["manifests"] = found;
  out["protocol"] = adapter::PROTOCOL_VERSION;
  return out;
}

Result<json> run_answer(std::string_view name, std::string_view input) {
  auto request = adapter::read_request(input);
  if (!request) return std::unexpected(std::move(request.error()));
  if (request->protocol != adapter::PROTOCOL_VERSION) return error::fail("unsupported adapter protocol");
  auto response = builtins::run(name, *request);
  if (!response) {
    // A toolchain that failed to run reaches the orchestrator as a failed response, not a failed process.
    adapter::AdapterResponse failed;
    failed.protocol = adapter::PROTOCOL_VERSION;
    failed.success = false;
    failed.diagnostics.push_back(response.error().alternate());
    return adapter::response_to_json(failed);
  }
  return adapter::response_to_json(*response);
}

}  // namespace

Status discover(const fs::path& root, const fs::path& dir, const std::vector<std::string>& names, int depth,
                std::vector<std::string>& found) {
  if (depth >= MAX_DEPTH) return {};
  for (const auto& name : names) {
    const fs::path candidate = dir / name;
    std::error_code ec;
    // Like a plain "is it a file" question: anything that cannot be looked at is not a manifest.
    if (!fs::is_regular_file(candidate, ec)) continue;
    const fs::path relative = korvex_common::paths::strip_prefix(candidate, root).value_or(candidate);
    found.push_back(korvex_common::text::lossy_utf8(relative.native()));
  }
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) return error::fail(error::os_message(ec));
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return error::fail(error::os_message(ec));
    // The entry's own type: a symbolic link to a directory is not followed.
    const bool is_dir = it->symlink_status(ec).type() == fs::file_type::directory;
    if (ec) return error::fail(error::os_message(ec));
    if (!is_dir || korvex_core::skipped_dirs::skipped_for_manifests(it->path().filename().native())) continue;
    if (auto scanned = discover(root, it->path(), names, depth + 1, found); !scanned) return scanned;
  }
  if (ec) return error::fail(error::os_message(ec));
  return {};
}

Result<std::string> answer(const korvex::cli::AdapterCli& args, std::string_view input) {
  const builtins::Builtin* builtin = builtins::find(args.name);
  if (!builtin) return error::fail("unknown adapter " + args.name);
  Result<json> value = error::fail("unsupported adapter operation");
  if (args.operation == "describe") {
    value = describe(args.name);
  } else if (args.operation == "discover") {
    value = discover_answer(*builtin, input);
  } else if (args.operation == "run") {
    value = run_answer(args.name, input);
  }
  if (!value) return std::unexpected(std::move(value.error()));
  return compact(*value);
}

Result<int> cli(const korvex::cli::AdapterCli& args) {
  if (!builtins::is_builtin(args.name)) return error::fail("unknown adapter " + args.name);
  // Started by korvex in a group of its own: should korvex be killed, nothing can end the
  // toolchains of this group but the adapter itself.
  if (args.operation == "run") (void)korvex_common::platform::end_group_with_parent();
  std::string input;
  if (args.operation == "discover" || args.operation == "run") {
    auto read = korvex_common::files::read_stdin_utf8();
    if (!read) return std::unexpected(std::move(read.error()));
    input = std::move(*read);
  }
  auto text = answer(args, input);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto written = write_stdout(*text); !written) return std::unexpected(std::move(written.error()));
  return 0;
}

}  // namespace korvex::adapters
