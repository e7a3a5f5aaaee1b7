// Helpers for the tests of the built-in adapters: requests for the fixture projects, and the name
// and status of each reported test. Header-only, since the support library itself does
// not link the korvex libraries; the adapter tests do.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvex/adapters/invoke.hpp"
#include "korvex/run_dir.hpp"
#include "korvex_common/adapter.hpp"
#include "test_support.hpp"

namespace korvex_test {

// A request for the project tests/fixtures/`fixture`, run in place, whose manifest is the
// file `manifest` there.
inline korvex_common::adapter::AdapterRequest fixture_request(const std::string& fixture, const std::string& phase,
                                                              const std::string& manifest,
                                                              const std::filesystem::path& output, Coverage coverage,
                                                              Fixture tests) {
  korvex_common::adapter::AdapterRequest r;
  r.project = fixture;
  r.package = "korvex-fixture-" + fixture;
  r.phase = phase;
  r.root = fixtures_dir() / fixture;
  r.cwd = r.root;
  r.manifest = r.cwd / manifest;
  r.output = output;
  r.coverage = coverage == Coverage::On;
  if (tests == Fixture::Green) r.env["KORVEX_FIXTURE_GREEN"] = "1";
  return r;
}

// A request as the runner makes it for package `package` of `project` in `root`/`dir`, whose
// manifest is the file `manifest` there; its output lies where the runner puts it below `reports`.
inline korvex_common::adapter::AdapterRequest run_request(const std::filesystem::path& reports,
                                                          const std::filesystem::path& root, const std::string& project,
                                                          const std::string& package, const std::string& phase,
                                                          const std::string& dir, const std::string& manifest) {
  korvex_common::adapter::AdapterRequest r;
  r.project = project;
  r.package = package;
  r.phase = phase;
  r.root = root;
  r.cwd = root / dir;
  r.manifest = r.cwd / manifest;
  r.output = korvex::run_dir::adapter_dir(reports, project, package, phase);
  return r;
}

// A reported test by name and status, for comparing responses.
struct Outcome {
  std::string name;
  korvex_common::adapter::TestStatus status;
};

inline std::vector<Outcome> outcomes(const korvex_common::adapter::AdapterResponse& response) {
  std::vector<Outcome> out;
  for (const auto& t : response.tests) out.push_back({t.name, t.status});
  return out;
}

inline bool operator==(const Outcome& a, const Outcome& b) { return a.name == b.name && a.status == b.status; }
inline void PrintTo(const Outcome& o, std::ostream* os) {
  *os << o.name << " " << korvex_common::adapter::test_status_word(o.status);
}

// What the runner leaves of one adapter run: `request.json` in the request's output directory and
// the response saved below `reports` as `result.json`.
inline void save_invocation(const korvex_common::adapter::AdapterRequest& request,
                            const korvex_common::adapter::AdapterResponse& response,
                            const std::filesystem::path& reports) {
  auto text = korvex_common::adapter::write_request(request);
  ASSERT_TRUE(text) << text.error().alternate();
  write_file(request.output / "request.json", *text);
  auto saved = korvex::adapters::save(request, response, reports);
  ASSERT_TRUE(saved) << saved.error().alternate();
}

// A test result with its name, status and duration.
inline korvex_common::adapter::TestResult test_result(std::string name, korvex_common::adapter::TestStatus status,
                                                      std::uint64_t ms) {
  korvex_common::adapter::TestResult t;
  t.name = std::move(name);
  t.status = status;
  t.duration_ms = ms;
  return t;
}

}  // namespace korvex_test
