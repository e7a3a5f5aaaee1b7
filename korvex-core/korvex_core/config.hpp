// The configuration file's records and the loaded configuration of one configuration root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvex_common/adapter.hpp"
#include "korvex_common/error.hpp"
#include "korvex_core/config_node.hpp"

namespace korvex_core::config {

namespace fs = std::filesystem;
using korvex_common::adapter::AdapterConfig;
using korvex_common::adapter::ExecutionMode;
using korvex_common::error::Result;
using korvex_common::error::Status;

enum class PackageRuntime { Rust, Node };

// The value each of these settings takes when the configuration leaves it out; the fields of
// `Defaults` start as them.
std::string default_scope();
std::string default_diff_base();
fs::path default_runs_base();
fs::path default_report_dir();
fs::path default_coverage_ignore();
// Whether the path is `default_report_dir()` component by component; the writer then leaves it out.
bool is_default_report_dir(const fs::path& path);

struct Defaults {
  ExecutionMode execution = ExecutionMode::Local;
  bool strict = false;
  bool coverage = true;
  bool html_report = true;
  bool open_report = true;
  fs::path runs_base = default_runs_base();
  fs::path report_dir = default_report_dir();
  std::string scope = default_scope();
  std::string diff_base = default_diff_base();
  fs::path coverage_ignore = default_coverage_ignore();
  bool operator==(const Defaults&) const = default;
};

using Options = std::map<std::string, nlohmann::json>;

struct ExternalRunner {
  std::optional<std::string> adapter;
  std::optional<std::string> scope;
  Options options;
  std::string command;
  std::vector<std::string> args;
  std::optional<fs::path> cwd;
  bool operator==(const ExternalRunner&) const = default;
};

struct PackageConfig {
  std::optional<std::string> adapter;
  std::optional<ExecutionMode> execution;
  Options options;
  std::optional<ExternalRunner> integration;
  std::optional<ExternalRunner> visual;
  PackageRuntime runtime = PackageRuntime::Rust;
  std::vector<std::string> kinds;
  std::optional<fs::path> manifest;
  std::optional<ExternalRunner> unit;
  std::optional<ExternalRunner> functional;
  std::optional<ExternalRunner> ui;
  bool operator==(const PackageConfig&) const = default;
};

struct ServiceConfig {
  std::string service;
  std::uint16_t port = 0;
  std::optional<std::string> health;
  std::optional<std::string> kind;
  bool operator==(const ServiceConfig&) const = default;
};

struct ProjectConfig {
  std::optional<std::string> path;
  std::optional<std::string> diff_base;
  std::optional<std::string> compose;
  // Unordered in the file's model; held sorted so every run sees one order.
  std::map<std::string, ServiceConfig> services;
  std::map<std::string, PackageConfig> packages;
  std::optional<ExternalRunner> functional;
  std::optional<ExternalRunner> ui;
  bool operator==(const ProjectConfig&) const = default;
};

struct ScopeConfig {
  std::vector<std::string> projects;
  // Unordered in the file's model; held sorted so every run sees one order.
  std::map<std::string, std::vector<std::string>> services;
  bool operator==(const ScopeConfig&) const = default;
};

struct AuthProfileConfig {
  std::string profile;
  std::string issuer;
  std::string client_id;
  std::string client_secret;
  std::string audience;
  std::string email;
  std::uint64_t access_ttl_secs = 3600;
  std::uint64_t refresh_ttl_secs = 28800;
  std::optional<std::string> token_url;
  fs::path cache_path;
  std::optional<std::string> idp_api_project;
  std::optional<std::string> idp_api_service;
  bool operator==(const AuthProfileConfig&) const = default;
};

// The whole file as read, before the legacy top-level packages are folded into the projects.
struct RawConfig {
  std::map<std::string, AdapterConfig> adapters;
  Defaults defaults;
  std::map<std::string, AuthProfileConfig> auth;
  std::map<std::string, ProjectConfig> projects;
  std::map<std::string, PackageConfig> packages;
  std::map<std::string, ScopeConfig> scopes;
  bool operator==(const RawConfig&) const = default;
};

// The configuration of one root as the rest of the system sees it.
// A package's records in the configuration, looked up once: its project's and its own, each
// nullptr when not configured.
struct PackageRecord {
  const ProjectConfig* project = nullptr;
  const PackageConfig* package = nullptr;

  // The package's kinds as written, else the kinds derived from its project.
  std::vector<std::string> kinds() const;
  // The package's own runner of the phase, else its project's; nullptr when neither has one.
  const ExternalRunner* functional_runner() const;
  const ExternalRunner* ui_runner() const;
};

struct KorvexConfig {
  fs::path root;         // exactly as passed to load
  fs::path config_path;  // the file read; empty when the root has none
  Defaults defaults;
  std::map<std::string, AdapterConfig> adapters;
  std::map<std::string, AuthProfileConfig> auth;
  std::map<std::string, ProjectConfig> projects;
  std::map<std::string, ScopeConfig> scopes;
  bool operator==(const KorvexConfig&) const = default;

  // Finds the root's configuration file (the names of `config_file_names`, in order), reads it
  // as YAML or TOML by its extension and folds the legacy top-level packages into the projects.
  // A root without a file gives an empty configuration. Deprecation warnings go to stderr.
  static Result<KorvexConfig> load(const fs::path& root);
  // Writes the configuration as YAML to `config_path`, replacing the file atomically.
  Status write() const;

  // The directory of the configuration file, or the root when there is none.
  fs::path config_base() const;
  // The profile of that name; "unknown auth profile `{}` in test.yaml" otherwise.
  Result<const AuthProfileConfig*> auth_profile(std::string_view name) const;
  // The root joined with the project's path; "unknown korvex project `{}` in test.yaml" otherwise.
  Result<fs::path> project_path(std::string_view project) const;
  // The package record of that project, or nullptr when either is not configured.
  const PackageConfig* package(std::string_view project, std::string_view name) const;
  // The project's and the package's records together.
  PackageRecord package_record(std::string_view project, std::string_view name) const;
  // The package's kinds as written, else the kinds derived from its project.
  std::vector<std::string> package_kinds(std::string_view package, std::string_view project) const;
  PackageRuntime package_runtime(std::string_view package, std::string_view project) const;
  // The package's own runner of the phase, else its project's; nullptr when neither has one.
  const ExternalRunner* functional_runner(std::string_view package, std::string_view project) const;
  const ExternalRunner* ui_runner(std::string_view package, std::string_view project) const;
  std::string diff_base_for_project(std::string_view project) const;
  // The compose files of the named projects in the given order (repeats kept).
  Result<std::vector<fs::path>> compose_files_for_projects(const std::vector<std::string>& projects) const;

  // The file record that `write` emits: the configuration's records and no legacy packages.
  RawConfig to_raw() const;
};

// The YAML text of a file record (the form `write` puts into the file).
Result<std::string> to_yaml(const RawConfig& raw);
// Reads a configuration file's text with the reader of its format (which its extension tells).
Result<RawConfig> parse_raw_config(std::string_view text, config_node::Format format);

// The four candidate file names in the order they are tried.
const std::vector<std::string>& config_file_names();

}  // namespace korvex_core::config
