// The artifactId and the reactor modules read from POMs.
#include "korvex/adapters/maven_pom.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace fs = std::filesystem;
namespace maven_pom = korvex::adapters::maven_pom;
using korvex_test::TempDir;
using korvex_test::write_file;

namespace {

std::string pom(const std::string& artifact, const std::string& modules = "") {
  return "<project xmlns=\"http://maven.apache.org/POM/4.0.0\"><parent><artifactId>not-this</artifactId></parent>"
         "<artifactId>" + artifact + "</artifactId><modules>" + modules + "</modules></project>";
}

TEST(MavenPom, ArtifactIdIsTheProjectsOwn) {
  EXPECT_EQ(*maven_pom::artifact_id(pom("calc")), "calc");
  EXPECT_EQ(maven_pom::artifact_id("<project/>").error().alternate(), "Maven artifactId missing");
  EXPECT_TRUE(maven_pom::artifact_id("<project>").error().alternate().starts_with("parse Maven manifest: "));
}

TEST(MavenPom, ReactorModulesNestedInListOrderEachOnce) {
  TempDir dir;
  // A module named by its POM file, a nested reactor, a module listed twice, one that points back
  // at the root, one without a POM and one whose POM does not parse.
  write_file(dir / "pom.xml", pom("parent",
                                  "<module>app/pom.xml</module><module>libs</module><module>app</module>"
                                  "<module>.</module><module>missing</module><module>broken</module>"));
  write_file(dir / "app/pom.xml", pom("app"));
  write_file(dir / "libs/pom.xml", pom("libs", "<module>core</module>"));
  write_file(dir / "libs/core/pom.xml", pom("core"));
  write_file(dir / "broken/pom.xml", "<project>");

  std::vector<std::pair<std::string, fs::path>> got;
  for (const auto& module : maven_pom::reactor_modules(dir.path())) got.emplace_back(module.artifact_id, module.dir);
  const std::vector<std::pair<std::string, fs::path>> want = {
      {"parent", dir.path()}, {"app", dir / "app"}, {"libs", dir / "libs"}, {"core", dir / "libs/core"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(maven_pom::reactor_modules(dir / "missing").empty());
}

}  // namespace
