/*
 * Reads a POM's own artifactId and modules list, and walks a Maven reactor depth first:
 * reactor_modules starts add_modules at dir/pom.xml, which records the POM's artifactId and
 * directory and then recurses into each module entry in list order. One set of resolved paths is
 * shared by the whole walk, so each POM is visited at most once. Elements are compared by local
 * name, so a namespace prefix does not hide them.
 */
#include "korvex/adapters/maven_pom.hpp"

#include <set>
#include <string_view>

#include <pugixml.hpp>

#include "korvex/adapters/formats.hpp"
#include "korvex_common/files.hpp"

namespace korvex::adapters::maven_pom {
namespace {

namespace error = korvex_common::error;
namespace files = korvex_common::files;

// For a tag m:artifactId the text after the first colon, artifactId, is returned; a tag without a
// colon comes back whole.
std::string_view local_name(const pugi::xml_node& node) {
  std::string_view tag = node.name();
  if (const auto colon = tag.find(':'); colon != std::string_view::npos) tag.remove_prefix(colon + 1);
  return tag;
}

// The direct child element of that local name, or a null node.
pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) {
  for (const auto& node : parent.children()) {
    if (node.type() == pugi::node_element && local_name(node) == name) return node;
  }
  return {};
}

// The element's text when its first child is text, else nothing.
std::string text_of(const pugi::xml_node& element) {
  const auto first = element.first_child();
  // Text that follows a leading comment or child element is not seen, so such an element counts as
  // having no text.
  if (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata) return {};
  return first.value();
}

// Each POM is read once, by its resolved path, so module entries that lead back cannot loop.
void add_modules(const fs::path& pom_file, std::set<fs::path>& seen, std::vector<Module>& out) {
  auto canonical = files::weakly_canonical(pom_file);
  if (!canonical || !seen.insert(*canonical).second) return;
  auto content = files::read_bytes(pom_file);
  if (!content) return;
  // A POM that names no artifactId is dropped together with its modules, since the recursion below
  // is never reached.
  auto id = artifact_id(*content);
  if (!id) return;
  const fs::path dir = pom_file.parent_path();
  out.push_back({std::move(*id), dir});
  for (const std::string& entry : module_entries(*content)) {
    const fs::path place = dir / entry;
    // A directory entry leads to its pom.xml; any other entry is taken as the POM file itself.
    add_modules(files::is_dir(place) ? place / "pom.xml" : place, seen, out);
  }
}

}  // namespace

error::Result<std::string> artifact_id(const std::string& pom) {
  pugi::xml_document doc;
  if (auto parsed = formats::xml_elements(doc, pom); !parsed) {
    return std::unexpected(std::move(parsed.error()).context("parse Maven manifest"));
  }
  std::string id = text_of(child(doc.document_element(), "artifactId"));
  if (id.empty()) return error::fail("Maven artifactId missing");
  return id;
}

std::vector<std::string> module_entries(const std::string& pom) {
  pugi::xml_document doc;
  if (!formats::xml_elements(doc, pom)) return {};
  std::vector<std::string> entries;
  for (const auto& node : child(doc.document_element(), "modules").children()) {
    if (node.type() != pugi::node_element || local_name(node) != "module") continue;
    if (std::string entry = text_of(node); !entry.empty()) entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<Module> reactor_modules(const fs::path& dir) {
  std::vector<Module> out;
  std::set<fs::path> seen;
  add_modules(dir / "pom.xml", seen, out);
  return out;
}

}  // namespace korvex::adapters::maven_pom
