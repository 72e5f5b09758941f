// What the documents say of qlbuild, held against qlbuild itself: the
// manual page names exactly the options of --help, and the JSON listing
// example parses and has the keys of a real listing, in their order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using testsupport::RunResult;
using Json = nlohmann::ordered_json;

std::string sourceFile(const std::string& relative) {
  std::ifstream in(fs::path(QL_SOURCE_DIR) / relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

RunResult qlbuild(const testsupport::ScratchDir& dir, const std::vector<std::string>& args) {
  testsupport::RunRequest request;
  request.program = QL_BUILDER_PATH;
  request.args = args;
  request.cwd = dir.path();
  return testsupport::runProcess(request);
}

std::set<std::string> matches(const std::string& text, const std::regex& pattern) {
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    found.insert((*it)[1].str());
  }
  return found;
}

TEST(QlbuildDocs, TheManualPageNamesEveryOptionOfTheHelpAndNoOther) {
  testsupport::ScratchDir dir;
  const RunResult help = qlbuild(dir, {"--help"});
  ASSERT_EQ(help.exitStatus, 0) << help.output;
  // An option line of the help: two spaces, then "-o,--output" or "--name".
  std::set<std::string> helped = matches(help.output, std::regex(R"(\n  (?:-\w,)?(--[a-z-]+))"));
  for (const std::string& shortForm : matches(help.output, std::regex(R"(\n  (-\w),--)"))) helped.insert(shortForm);

  const std::string manual = sourceFile("doc/qlbuild.1");
  const size_t from = manual.find(".SH OPTIONS");
  const size_t to = manual.find(".SH", from + 1);
  ASSERT_NE(from, std::string::npos);
  std::string options = manual.substr(from, to - from);
  options = std::regex_replace(options, std::regex(R"(\\-)"), "-");
  // The option names of the manual: the bold words of a tagged paragraph.
  std::set<std::string> described;
  std::istringstream lines(options);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(".B", 0) != 0) continue;
    for (const std::string& name : matches(" " + line, std::regex(R"([ "](--?[a-z][a-z-]*))"))) described.insert(name);
  }
  EXPECT_EQ(described, helped);
}

// The key paths of a document in order, each once; an array element that
// has a "kind" is told apart by it, so every record kind has its own keys.
void keyPaths(const Json& json, const std::string& path, std::vector<std::string>& out) {
  if (json.is_object()) {
    for (const auto& [key, value] : json.items()) {
      const std::string at = path + "." + key;
      if (std::find(out.begin(), out.end(), at) == out.end()) out.push_back(at);
      keyPaths(value, at, out);
    }
  } else if (json.is_array()) {
    for (const Json& element : json) {
      const bool named = element.is_object() && element.contains("kind") && element["kind"].is_string();
      keyPaths(element, path + "[" + (named ? element["kind"].get<std::string>() : "") + "]", out);
    }
  }
}

TEST(QlbuildDocs, TheListingExampleParsesAndHasTheKeysOfARealListing) {
  const std::string doc = sourceFile("doc/listing.md");
  const size_t begin = doc.find("```json\n");
  ASSERT_NE(begin, std::string::npos);
  const size_t end = doc.find("```", begin + 8);
  const Json example = Json::parse(doc.substr(begin + 8, end - begin - 8));

  // A patch of the example's shape: an update, an obsolete file, a new file.
  testsupport::ScratchDir dir;
  std::string program(50000, '\0');
  for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i * 7 % 251);
  testsupport::writeFile(dir / "V1/bin/app", program);
  testsupport::writeFile(dir / "V1/doc/OLD", "old\n");
  testsupport::writeFile(dir / "V2/bin/app", program + "extra\n");
  fs::permissions(dir / "V2/bin/app", fs::perms(0755));
  testsupport::writeFile(dir / "V2/logs/a.log", "abc\n");
  testsupport::writeFile(dir / "NOTICE.TXT", "Sample patch\n");
  const RunResult built = qlbuild(dir, {"--old", "V1", "--new", "V2", "--notice", "NOTICE.TXT", "-o", "UPDATE"});
  ASSERT_EQ(built.exitStatus, 0) << built.output;
  const RunResult listed = qlbuild(dir, {"--list", "--json", "UPDATE"});
  ASSERT_EQ(listed.exitStatus, 0) << listed.output;

  std::vector<std::string> documented, real;
  keyPaths(example, "", documented);
  keyPaths(Json::parse(listed.output), "", real);
  EXPECT_EQ(documented, real);
}

}  // namespace
}  // namespace ql
