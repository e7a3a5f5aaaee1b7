#include "korvex_core/workspace.hpp"

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "korvex_common/env.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/json_writer.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/process.hpp"
#include "korvex_common/text.hpp"
#include "korvex_core/config.hpp"
#include "korvex_core/repo_root.hpp"
#include "korvex_core/scope.hpp"

namespace korvex_core::workspace {

namespace process = korvex_common::process;
namespace text = korvex_common::text;
using korvex_common::error::Error;
using korvex_common::error::fail;
using korvex_core::config::KorvexConfig;
using korvex_core::config::ServiceConfig;

namespace {

constexpr std::uint64_t DOCKER_INFO_LIMIT_SECS = 30;
constexpr std::uint64_t COMPOSE_UP_LIMIT_SECS = 600;
constexpr std::uint64_t COMPOSE_PORT_LIMIT_SECS = 30;
constexpr std::uint64_t COMPOSE_DOWN_LIMIT_SECS = 120;

// The scopes booted since the last successful teardown.
struct BootedScopes {
  std::mutex lock;
  std::set<std::string> names;
};
// The compose files of those boots, each once, first recorded first.
struct ComposeFiles {
  std::mutex lock;
  std::vector<fs::path> files;
};

BootedScopes& booted_scopes() {
  static BootedScopes booted;
  return booted;
}

ComposeFiles& compose_files() {
  static ComposeFiles files;
  return files;
}

void record_compose_files(const std::vector<fs::path>& files) {
  auto& recorded = compose_files();
  std::lock_guard guard(recorded.lock);
  for (const auto& file : files) {
    bool known = std::any_of(recorded.files.begin(), recorded.files.end(),
                             [&](const fs::path& held) { return korvex_common::paths::same_path(held, file); });
    if (!known) recorded.files.push_back(file);
  }
}

void forget_everything() {
  {
    auto& booted = booted_scopes();
    std::lock_guard guard(booted.lock);
    booted.names.clear();
  }
  auto& recorded = compose_files();
  std::lock_guard guard(recorded.lock);
  recorded.files.clear();
}

bool skip_docker() { return korvex_common::env::flag("KORVEX_SKIP_DOCKER"); }

std::string service_kind(const ServiceConfig& service) { return service.kind.value_or("http"); }

// The compose prefix: compose -p PROJECT -f FILE...
std::vector<std::string> compose_args(const std::vector<fs::path>& files) {
  std::vector<std::string> args = {"docker", "compose", "-p", compose_project()};
  for (const auto& file : files) {
    args.push_back("-f");
    args.push_back(file.string());
  }
  return args;
}

process::Command docker_command(const fs::path& root, std::vector<std::string> argv) {
  process::Command command;
  command.argv = std::move(argv);
  command.cwd = root;
  return command;
}

Error timed_out(std::string_view what, std::uint64_t limit) {
  return Error(fmt::format("{} timed out after {} seconds", what, limit));
}

// Runs a compose command with the standard streams inherited; its exit, or why it has none.
Result<process::Exit> run_inherited(const process::Command& command, std::string_view what, std::uint64_t limit) {
  auto exit = process::status_with_limit(command, limit);
  if (!exit) return fail(std::move(exit.error()).context(std::string(what)));
  if (!*exit) return fail(timed_out(what, limit));
  return **exit;
}

// The number error of a mapped port text, in the usual wording.
Error port_number_error(std::string_view digits) {
  if (digits.empty() || digits == "+") return Error("cannot parse integer from empty string");
  std::string_view body = digits.front() == '+' ? digits.substr(1) : digits;
  bool all_digits = std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; });
  return Error(all_digits ? "number too large to fit in target type" : "invalid digit found in string");
}

struct MappedAddress {
  std::string host;
  std::uint16_t port = 0;
};

// The line of `docker compose port` output to use. An engine may print one line per address
// family ("0.0.0.0:49153" and "[::]:49153"): the IPv4 one (its host holds no ':'), else the first.
std::string_view chosen_port_line(std::string_view output) {
  std::optional<std::string_view> first;
  std::optional<std::string_view> ipv4;
  text::for_each_line(output, [&](std::string_view raw) {
    std::string_view line = text::trim(raw);
    if (line.empty() || ipv4) return;
    if (!first) first = line;
    auto colon = line.rfind(':');
    if (colon != std::string_view::npos && line.substr(0, colon).find(':') == std::string_view::npos) ipv4 = line;
  });
  return ipv4.value_or(first.value_or(std::string_view()));
}

// The host address of `docker compose port` output ("0.0.0.0:49153", "[::]:49153").
Result<MappedAddress> parse_port_output(std::string_view output) {
  if (!text::is_utf8(output)) return fail("docker compose port printed invalid UTF-8");
  std::string_view line = chosen_port_line(output);
  auto colon = line.rfind(':');
  if (colon == std::string_view::npos) return fail(fmt::format("invalid docker compose port output: {}", text::excerpt(line)));
  std::string host(line.substr(0, colon));
  for (std::size_t at = host.find("0.0.0.0"); at != std::string::npos; at = host.find("0.0.0.0", at + 9)) {
    host.replace(at, 7, "127.0.0.1");
  }
  std::string_view digits = line.substr(colon + 1);
  auto port = text::parse_u16(digits);
  if (!port) return fail(port_number_error(digits).context("mapped port"));
  // What an engine answers (":0") for a port it has not published: no endpoint to give.
  if (*port == 0) return fail(fmt::format("invalid docker compose port output: {}", text::excerpt(line)));
  return MappedAddress{std::move(host), *port};
}

struct SelectedService {
  std::string project;
  std::string key;
  const ServiceConfig* config = nullptr;
};

// The services of the scope's projects that the scope admits, in project order and key order.
Result<std::vector<SelectedService>> select_services(const KorvexConfig& config, std::string_view scope,
                                                     const std::vector<std::string>& projects) {
  std::vector<SelectedService> selected;
  for (const auto& project_name : projects) {
    auto project = config.projects.find(project_name);
    if (project == config.projects.end()) continue;
    for (const auto& [key, service] : project->second.services) {
      if (!scope::service_filter(config, scope, project_name, key)) continue;
      // setenv cannot take such a name; better an error than a variable that never appears.
      if (!korvex_common::env::can_be_in_name(project_name) || !korvex_common::env::can_be_in_name(key)) {
        return fail(fmt::format("service `{}` of project `{}` cannot be part of an environment variable name",
                                text::lossy_utf8(key), text::lossy_utf8(project_name)));
      }
      selected.push_back({project_name, key, &service});
    }
  }
  return selected;
}

// Whether a project of the list has services configured that the scope left out: with nothing
// selected, `up` without names would start every service of the files instead of none.
bool selection_left_out_services(const KorvexConfig& config, const std::vector<std::string>& projects) {
  return std::any_of(projects.begin(), projects.end(), [&](const std::string& name) {
    auto project = config.projects.find(name);
    return project != config.projects.end() && !project->second.services.empty();
  });
}

Result<MappedAddress> lookup_port(const fs::path& root, const std::vector<fs::path>& files,
                                  const ServiceConfig& service) {
  auto argv = compose_args(files);
  argv.push_back("port");
  argv.push_back(service.service);
  argv.push_back(std::to_string(service.port));
  auto output = process::output_with_limit(docker_command(root, std::move(argv)), COMPOSE_PORT_LIMIT_SECS);
  if (!output) return fail(std::move(output.error()).context("docker compose port"));
  if (!*output) return fail(timed_out("docker compose port", COMPOSE_PORT_LIMIT_SECS));
  const process::Output& done = **output;
  if (!done.exit.success()) {
    return fail(fmt::format("docker compose port {} {} failed: {}", service.service, service.port,
                            text::lossy_utf8(done.err)));
  }
  return parse_port_output(done.out);
}

// What a configuration file was when it was read: each candidate name's size and modification
// time (none for a name with no file).
using ConfigStamp = std::vector<std::optional<std::pair<std::uintmax_t, fs::file_time_type>>>;

ConfigStamp config_stamp(const fs::path& root) {
  ConfigStamp stamp;
  for (const std::string& name : korvex_core::config::config_file_names()) {
    auto size = korvex_common::files::file_size(root / name);
    auto modified = korvex_common::files::modified_time(root / name);
    stamp.push_back(size && modified ? std::optional(std::pair{*size, *modified}) : std::nullopt);
  }
  return stamp;
}

// The root's configuration, read again only when its file changed since the last read: every boot
// of a scope asks for it (once per package and phase that names one), and parsing it each time
// was most of what a boot of an already booted scope cost.
Result<std::shared_ptr<const KorvexConfig>> current_config(const fs::path& root) {
  struct Read {
    fs::path root;
    ConfigStamp stamp;
    std::shared_ptr<const KorvexConfig> config;
  };
  static std::mutex lock;
  static std::optional<Read> last;
  ConfigStamp stamp = config_stamp(root);
  std::lock_guard guard(lock);
  if (last && last->root == root && last->stamp == stamp) return last->config;
  KORVEX_TRY_ASSIGN(KorvexConfig config, KorvexConfig::load(root));
  last = Read{root, std::move(stamp), std::make_shared<const KorvexConfig>(std::move(config))};
  return last->config;
}

}  // namespace

bool docker_available() {
  process::Command command;
  command.argv = {"docker", "info"};
  auto done = process::output_with_limit(command, DOCKER_INFO_LIMIT_SECS);
  return done && *done && (*done)->exit.success();
}

std::string compose_project() {
  if (auto value = korvex_common::env::var("KORVEX_COMPOSE_PROJECT")) return *value;
  return "korvex";
}

Result<fs::path> workspace_root() {
  if (auto value = korvex_common::env::var("KORVEX_WORKSPACE_ROOT"); value && !value->empty()) {
    // Absolute, so that compose files joined to it are not taken relative to it a second time
    // when docker runs in it.
    fs::path root = korvex_common::paths::absolute(*value);
    if (korvex_common::files::is_dir(root)) return root;
  }
  return repo_root::resolve_repo_root(std::nullopt);
}

Result<ServiceRegistry> load_registry_from_env(std::optional<std::string_view> scope) {
  KORVEX_TRY_ASSIGN(const fs::path root, workspace_root());
  KORVEX_TRY_ASSIGN(const std::shared_ptr<const KorvexConfig> read, current_config(root));
  const KorvexConfig& config = *read;
  std::vector<std::string> projects;
  const bool every_service = !scope;
  if (!scope || text::ascii_iequals(*scope, "none")) {
    for (const auto& [name, project] : config.projects) projects.push_back(name);
  } else {
    KORVEX_TRY_ASSIGN(projects, scope::resolve_projects(config, *scope));
  }
  ServiceRegistry registry;
  for (const auto& project_name : projects) {
    auto project = config.projects.find(project_name);
    if (project == config.projects.end()) continue;
    for (const auto& [key, service] : project->second.services) {
      if (!every_service && !scope::service_filter(config, *scope, project_name, key)) continue;
      std::string prefix = endpoint_prefix(project_name, key);
      ServiceEndpoint endpoint;
      endpoint.project = project_name;
      endpoint.service = key;
      endpoint.kind = service_kind(service);
      endpoint.url = korvex_common::env::var(prefix + "_URL");
      endpoint.host = korvex_common::env::var(prefix + "_HOST").value_or("127.0.0.1");
      auto port_text = korvex_common::env::var(prefix + "_PORT");
      auto port = port_text ? text::parse_u16(*port_text) : std::nullopt;
      endpoint.port = port.value_or(service.port);
      registry.insert_or_assign({project_name, key}, std::move(endpoint));
    }
  }
  return registry;
}

Status write_env_json(const fs::path& root, const std::map<std::string, nlohmann::json>& entries) {
  fs::path file;
  if (auto run_dir = korvex_common::env::var("KORVEX_RUN_DIR")) {
    file = fs::path(*run_dir) / "env.json";
  } else {
    fs::path dir = root / "target" / "korvex";
    KORVEX_TRY(korvex_common::files::create_dirs(dir));
    file = dir / "env.json";
  }
  if (file.has_parent_path()) KORVEX_TRY(korvex_common::files::create_dirs(file.parent_path()));
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : entries) object[key] = value;
  return korvex_common::files::write_bytes(file, korvex_common::json_writer::pretty(object));
}

std::string endpoint_prefix(std::string_view project, std::string_view service_key) {
  return fmt::format("KORVEX_{}_{}", text::to_upper(project), text::to_upper(service_key));
}

Result<ServiceRegistry> boot_scope(std::string_view scope) {
  if (text::ascii_iequals(scope, "none")) return load_registry_from_env(std::nullopt);
  if (skip_docker()) return load_registry_from_env(scope);
  {
    auto& booted = booted_scopes();
    std::lock_guard guard(booted.lock);
    if (booted.names.contains(std::string(scope))) return load_registry_from_env(scope);
  }
  if (!docker_available()) return fail("docker is not available; install Docker or set scope=none / KORVEX_SKIP_DOCKER=1");

  KORVEX_TRY_ASSIGN(const fs::path root, workspace_root());
  KORVEX_TRY_ASSIGN(const std::shared_ptr<const KorvexConfig> read, current_config(root));
  const KorvexConfig& config = *read;
  KORVEX_TRY_ASSIGN(const std::vector<std::string> projects, scope::resolve_projects(config, scope));
  KORVEX_TRY_ASSIGN(const std::vector<fs::path> files, config.compose_files_for_projects(projects));
  KORVEX_TRY_ASSIGN(const std::vector<SelectedService> services, select_services(config, scope, projects));

  // No projects, or a selection that leaves every configured service out, boots nothing: `up`
  // without files or names would start services that no teardown knows of.
  bool boots_something = !projects.empty() && (!services.empty() || !selection_left_out_services(config, projects));
  std::map<std::string, nlohmann::json> entries;
  ServiceRegistry registry;
  if (boots_something) {
    auto up = compose_args(files);
    for (const char* arg : {"up", "-d", "--build", "--wait"}) up.push_back(arg);
    for (const auto& selected : services) up.push_back(selected.config->service);
    // Recorded first: an `up` that fails, times out or is interrupted may have started some
    // services already, and teardown must still take them down.
    record_compose_files(files);
    KORVEX_TRY_ASSIGN(const process::Exit up_exit,
                      run_inherited(docker_command(root, std::move(up)), "docker compose up", COMPOSE_UP_LIMIT_SECS));
    if (!up_exit.success()) return fail(fmt::format("docker compose up failed for scope `{}`", scope));

    for (const auto& selected : services) {
      const ServiceConfig& service = *selected.config;
      KORVEX_TRY_ASSIGN(const MappedAddress address, lookup_port(root, files, service));
      std::string kind = service_kind(service);
      std::optional<std::string> url;
      if (kind == "http") url = fmt::format("http://{}:{}", address.host, address.port);
      std::string prefix = endpoint_prefix(selected.project, selected.key);
      korvex_common::env::set_var(prefix + "_HOST", address.host);
      korvex_common::env::set_var(prefix + "_PORT", std::to_string(address.port));
      if (url) korvex_common::env::set_var(prefix + "_URL", *url);
      entries[fmt::format("{}.{}", selected.project, selected.key)] = nlohmann::json{
          {"host", address.host},
          {"kind", kind},
          {"port", address.port},
          {"url", url ? nlohmann::json(*url) : nlohmann::json(nullptr)},
      };
      registry.insert_or_assign({selected.project, selected.key},
                                ServiceEndpoint{selected.project, selected.key, kind, address.host, address.port, url});
    }
  }
  KORVEX_TRY(write_env_json(root, entries));
  {
    auto& booted = booted_scopes();
    std::lock_guard guard(booted.lock);
    booted.names.insert(std::string(scope));
  }
  return registry;
}

Status teardown_scopes() {
  if (skip_docker()) {
    forget_everything();
    return {};
  }
  std::vector<fs::path> files;
  {
    auto& recorded = compose_files();
    std::lock_guard guard(recorded.lock);
    files = recorded.files;
  }
  if (files.empty()) return {};
  KORVEX_TRY_ASSIGN(const fs::path root, workspace_root());
  auto down = compose_args(files);
  down.push_back("down");
  down.push_back("-v");
  KORVEX_TRY_ASSIGN(const process::Exit exit, run_inherited(docker_command(root, std::move(down)),
                                                           "docker compose down", COMPOSE_DOWN_LIMIT_SECS));
  if (!exit.success()) return fail("Docker teardown failed");
  forget_everything();
  return {};
}

}  // namespace korvex_core::workspace
