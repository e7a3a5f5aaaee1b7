// The command adapter: a user's program that writes its own response to result.json.
#include <cerrno>
#include <cstdio>

#include "korvex/adapters/builtins.hpp"
#include "korvex/adapters/process.hpp"
#include "korvex_common/text.hpp"

namespace korvex::adapters::builtins {

namespace error = korvex_common::error;

namespace {

Result<std::string> read_text(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return error::fail(error::os_message(errno));
  std::string text;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  const int saved = errno;
  std::fclose(file);
  if (failed) {
    errno = saved;
    return error::fail(error::os_message(errno));
  }
  if (!korvex_common::text::is_utf8(text)) return error::fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

Result<AdapterResponse> command(AdapterRequest request) {
  auto option = request.options.find("command");
  if (option == request.options.end() || !option->second.is_string()) {
    return error::fail("command adapter requires options.command");
  }
  const std::string program = option->second.get<std::string>();
  auto passed = process::run(request, program, request.args, "tests");
  if (!passed) return std::unexpected(std::move(passed.error()));

  auto text = read_text(request.output / "result.json");
  if (!text) return std::unexpected(std::move(text.error()).context("command must write KORVEX_ADAPTER_OUTPUT/result.json"));
  auto response = korvex_common::adapter::read_response(*text);
  if (!response) return response;
  if (!*passed) response->success = false;
  return response;
}

}  // namespace korvex::adapters::builtins
