// What korvex reads of a Maven POM: the project's artifactId, and the modules of a reactor with
// the directory and artifactId of each.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "korvex_common/error.hpp"

namespace korvex::adapters::maven_pom {

namespace fs = std::filesystem;

// The text of the project's own `artifactId` (a direct child of the root element).
// Errors: "parse Maven manifest" with the reader's message, "Maven artifactId missing".
korvex_common::error::Result<std::string> artifact_id(const std::string& pom);

// The entries of the project's `modules` list, as written (a directory or a POM file, relative
// to the POM's directory); a POM that does not parse has none.
std::vector<std::string> module_entries(const std::string& pom);

struct Module {
  std::string artifact_id;
  fs::path dir;
};

// The project in `dir` (its pom.xml) and every module of it, nested reactors included, in the
// order the POMs list them; each directory once. A module whose POM cannot be read or names no
// artifactId is left out: the build itself reports it.
std::vector<Module> reactor_modules(const fs::path& dir);

}  // namespace korvex::adapters::maven_pom
