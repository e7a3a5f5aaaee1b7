#include "korvex/adapters/cli.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "korvex/adapters/builtins.hpp"
#include "korvex_common/adapter.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/json_reader.hpp"
#include "korvex_common/json_writer.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/platform.hpp"
#include "korvex_common/text.hpp"
#include "korvex_core/skipped_dirs.hpp"

namespace korvex::adapters {

namespace error = korvex_common::error;
namespace adapter = korvex_common::adapter;
namespace files = korvex_common::files;
using nlohmann::json;

namespace {

constexpr int MAX_DEPTH = 7;

json describe(std::string_view name) {
  json out = json::object();
  out["execution"] = json::array({"local", "container"});
  out["name"] = std::string(name);
  out["operations"] = json::array({"describe", "discover", "run"});
  out["protocol"] = adapter::PROTOCOL_VERSION;
  return out;
}

Result<json> discover_answer(const builtins::Builtin& builtin, std::string_view input) {
  KORVEX_TRY_ASSIGN(json value, korvex_common::json_reader::parse_json(input));
  if (!value.is_object() || !value.contains("root") || !value["root"].is_string()) {
    return error::fail("discovery root missing");
  }
  const fs::path root = value["root"].get<std::string>();
  std::vector<std::string> found;
  KORVEX_TRY(discover(root, root, builtin.manifest_names, 0, found));
  json out = json::object();
  out["manifests"] = found;
  out["protocol"] = adapter::PROTOCOL_VERSION;
  return out;
}

// Written straight to text: a response may hold tens of thousands of tests.
Result<std::string> run_answer(std::string_view name, std::string_view input) {
  KORVEX_TRY_ASSIGN(const adapter::AdapterRequest request, adapter::read_request(input));
  if (request.protocol != adapter::PROTOCOL_VERSION) return error::fail("unsupported adapter protocol");
  auto response = builtins::run(name, request);
  if (!response) {
    // A toolchain that failed to run reaches the orchestrator as a failed response, not a failed process.
    adapter::AdapterResponse failed;
    failed.protocol = adapter::PROTOCOL_VERSION;
    failed.success = false;
    failed.diagnostics.push_back(response.error().alternate());
    return adapter::write_response(failed);
  }
  return adapter::write_response(*response);
}

}  // namespace

Status discover(const fs::path& root, const fs::path& dir, const std::vector<std::string>& names, int depth,
                std::vector<std::string>& found) {
  if (depth >= MAX_DEPTH) return {};
  for (const auto& name : names) {
    const fs::path candidate = dir / name;
    // Like a plain "is it a file" question: anything that cannot be looked at is not a manifest.
    if (!files::is_file(candidate)) continue;
    const fs::path relative = korvex_common::paths::strip_prefix(candidate, root).value_or(candidate);
    found.push_back(korvex_common::text::lossy_utf8(relative.native()));
  }
  KORVEX_TRY_ASSIGN(const std::vector<fs::path> entries, files::list_dir(dir));
  for (const fs::path& entry : entries) {
    // The entry's own type: a symbolic link to a directory is not followed.
    if (files::entry_type(entry) != fs::file_type::directory ||
        korvex_core::skipped_dirs::skipped_for_manifests(entry.filename().native())) {
      continue;
    }
    KORVEX_TRY(discover(root, entry, names, depth + 1, found));
  }
  return {};
}

Result<std::string> answer(const korvex::cli::AdapterCli& args, std::string_view input) {
  const builtins::Builtin* builtin = builtins::find(args.name);
  if (!builtin) return error::fail("unknown adapter " + args.name);
  if (args.operation == "run") return run_answer(args.name, input);
  Result<json> value = error::fail("unsupported adapter operation");
  if (args.operation == "describe") {
    value = describe(args.name);
  } else if (args.operation == "discover") {
    value = discover_answer(*builtin, input);
  }
  KORVEX_TRY(value);
  return korvex_common::json_writer::compact(*value);
}

Result<int> cli(const korvex::cli::AdapterCli& args) {
  if (!builtins::is_builtin(args.name)) return error::fail("unknown adapter " + args.name);
  // Started by korvex in a group of its own: should korvex be killed, nothing can end the
  // toolchains of this group but the adapter itself.
  if (args.operation == "run") (void)korvex_common::platform::end_group_with_parent();
  std::string input;
  if (args.operation == "discover" || args.operation == "run") {
    KORVEX_TRY_ASSIGN(input, files::read_stdin_utf8());
  }
  KORVEX_TRY_ASSIGN(const std::string text, answer(args, input));
  // The answer, which the orchestrator reads whole: a write that fails is the call's error.
  KORVEX_TRY(files::write_stream(stdout, text));
  return 0;
}

}  // namespace korvex::adapters
