// The adapter protocol records (version 1) and the two configuration records declared beside them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvex_common/error.hpp"
#include "korvex_common/json_reader.hpp"
#include "korvex_common/json_writer.hpp"

namespace korvex_common::adapter {

namespace fs = std::filesystem;

inline constexpr std::uint32_t PROTOCOL_VERSION = 1;

enum class ExecutionMode { Local, Container };

// How long an adapter command may run unless its configuration says otherwise, and how long each
// toolchain command of a built-in adapter may run.
inline constexpr std::uint64_t DEFAULT_LIMIT_SECS = 1800;

// An external adapter command of the configuration.
struct AdapterConfig {
  std::string command;
  std::vector<std::string> args;
  std::uint64_t timeout_secs = DEFAULT_LIMIT_SECS;
  bool operator==(const AdapterConfig&) const = default;
};

// "local" or "container".
const char* execution_mode_word(ExecutionMode mode);
std::optional<ExecutionMode> parse_execution_mode(std::string_view word);

struct AdapterRequest {
  std::uint32_t protocol = PROTOCOL_VERSION;
  std::string project;
  std::string package;
  std::string phase;
  fs::path root;
  fs::path manifest;
  fs::path cwd;
  fs::path output;
  ExecutionMode execution = ExecutionMode::Local;
  bool coverage = false;
  bool strict = false;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::map<std::string, nlohmann::json> options;
  bool operator==(const AdapterRequest&) const = default;
};

enum class TestStatus { Passed, Failed, Skipped };

// The wire form ("passed", "failed", "skipped") and the display form ("Passed", ...).
const char* test_status_word(TestStatus status);
const char* test_status_display(TestStatus status);

struct Attachment {
  std::string name;
  fs::path path;
  std::string media_type;
  bool operator==(const Attachment&) const = default;
};

struct TestResult {
  std::string name;
  TestStatus status = TestStatus::Passed;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> message;
  std::optional<fs::path> source;
  std::optional<std::uint32_t> line;
  std::vector<Attachment> attachments;
  bool operator==(const TestResult&) const = default;
};

struct AdapterResponse {
  std::uint32_t protocol = PROTOCOL_VERSION;
  bool success = false;
  std::vector<TestResult> tests;
  std::vector<fs::path> coverage;
  std::vector<std::string> diagnostics;
  bool operator==(const AdapterResponse&) const = default;
};

// The JSON form of the protocol. The writer and the conversion fail only on a path that is not
// valid UTF-8; other text that is not UTF-8 is written lossily. The readers are strict: a missing or
// repeated field, a wrong type or a bad enumeration word is an error, and errors read from text end
// with " at line L column C".

// The request as one compact JSON object with its members in declaration order (`request.json`).
error::Result<std::string> write_request(const AdapterRequest& request);
error::Result<AdapterRequest> read_request(std::string_view text);

// The response as a JSON object, keys sorted, every key present (absent optionals are null),
// written through `writer` (compact or indented, inside a larger document or alone). On failure
// the writer holds part of it: the text is to be dropped.
error::Status write_response(json_writer::Writer& writer, const AdapterResponse& response);
// The response alone in the compact form: an adapter's answer.
error::Result<std::string> write_response(const AdapterResponse& response);
// The response as reading its written text gives it back: each text that is not UTF-8 made
// lossy, as the writer writes it (a path is written only when it is UTF-8).
AdapterResponse as_written(AdapterResponse response);
error::Result<AdapterResponse> read_response(std::string_view text);
error::Result<AdapterResponse> response_from_json(const nlohmann::json& value);
// The same from a parsed value whose members are sorted as a JSON value's
// (`json_reader::sort_members_as_json`): the messages carry no position.
error::Result<AdapterResponse> response_from_value(const json_reader::Node& value);

}  // namespace korvex_common::adapter
