// The command adapter: a user's program that writes its own response to result.json.
#include "korvex/adapters/builtins.hpp"
#include "korvex/adapters/invoke.hpp"
#include "korvex/adapters/process.hpp"
#include "korvex_common/files.hpp"

namespace korvex::adapters::builtins {

namespace error = korvex_common::error;

Result<AdapterResponse> command(AdapterRequest request) {
  auto option = request.options.find("command");
  if (option == request.options.end() || !option->second.is_string()) {
    return error::fail("command adapter requires options.command");
  }
  const std::string program = option->second.get<std::string>();
  KORVEX_TRY_ASSIGN(const bool passed, process::run(request, program, request.args, "tests"));

  // Refused by its size, unread: the orchestrator would refuse the re-printed response anyway.
  auto text = korvex_common::files::read_at_most(request.output / "result.json", MAX_RESPONSE_BYTES);
  if (!text) return std::unexpected(std::move(text.error()).context("command must write KORVEX_ADAPTER_OUTPUT/result.json"));
  if (!*text) return error::fail(std::string(RESPONSE_TOO_LARGE));
  KORVEX_TRY_ASSIGN(AdapterResponse response, korvex_common::adapter::read_response(**text));
  if (!passed) response.success = false;
  return response;
}

}  // namespace korvex::adapters::builtins
