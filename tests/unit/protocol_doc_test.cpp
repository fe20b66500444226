// docs/protocol.md promises extension authors every error text the host can
// answer with. The list is held against the sources both ways: each text the
// document names must start the way an error built in the native side's
// sources starts, and each error those sources build must be in the list.
//
// An error is known by its fixed beginning: the document's text up to its
// first placeholder, and the first string literal of the code that builds it
// (with ": " or " " added where wrap and systemError add them).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/process.h"

namespace embrix::test {
namespace {

namespace fs = std::filesystem;

// Units that only serve mode runs; their errors go to the daemon's log, never
// into a reply.
const std::set<std::string> kServeOnly = {"host/socks.cpp", "host/main.cpp", "host/log.cpp",
                                          "host/transport/warm_pool.cpp"};

std::string unescape(const std::string& literal) {
  std::string out;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] == '\\' && i + 1 < literal.size()) ++i;
    out += literal[i];
  }
  return out;
}

// Adjacent literals are one text to the compiler, and so to a reader of the
// reply; a long message is often split over lines that way.
std::string joinLiterals(const std::string& literals) {
  static const std::regex piece(R"re("((?:[^"\\]|\\.)*)")re");
  std::string out;
  for (std::sregex_iterator it(literals.begin(), literals.end(), piece), end; it != end; ++it)
    out += unescape((*it)[1]);
  return out;
}

// Beginning -> where it was found.
using Beginnings = std::map<std::string, std::string>;

Beginnings fromSources() {
  static const std::regex built(
      R"re((makeError\(|\bError\{|\bwrap\(|systemError\(|\bfail\(|std::string (?:m|message) = )\s*(?:std::string\()?((?:"(?:[^"\\]|\\.)*"\s*)+)\)?\s*(,\s*""|,)?)re");
  Beginnings found;
  for (const char* dir : {"host", "host/transport"}) {
    for (const auto& entry : fs::directory_iterator(sourceDir() + "/" + dir)) {
      if (entry.path().extension() != ".cpp") continue;
      const std::string unit = std::string(dir) + "/" + entry.path().filename().string();
      if (kServeOnly.count(unit)) continue;
      const std::string text = readFile(entry.path()).value_or("");
      for (std::sregex_iterator it(text.begin(), text.end(), built), end; it != end; ++it) {
        const std::string kind = (*it)[1];
        std::string beginning = joinLiterals((*it)[2]);
        const std::string follow = (*it)[3];
        if (kind == "fail(") {
          // Only the JSON reader's fail() builds a message from a literal.
          if (unit != "host/json.cpp") continue;
          beginning = "json: " + beginning;
        } else if (kind == "wrap(" && !follow.empty()) {
          beginning += ": ";
        } else if (kind == "systemError(" && !follow.empty()) {
          beginning += follow == "," ? " " : ": ";
        }
        found.emplace(beginning, unit);
      }
    }
  }
  return found;
}

Beginnings fromDocument() {
  std::stringstream lines(readFile(sourceDir() + "/docs/protocol.md").value_or(""));
  Beginnings found;
  bool inSection = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("## ", 0) == 0) inSection = line == "## Error texts";
    if (!inSection || line.rfind("| `", 0) != 0) continue;
    std::string text = line.substr(3, line.find('`', 3) - 3);
    // A table cell writes a "|" of its text as "\|".
    for (std::size_t at; (at = text.find("\\|")) != std::string::npos;) text.erase(at, 1);
    std::size_t cut = text.size();
    for (const char* placeholder : {"%s", "%d", "%q", "%v", "%x"})
      cut = std::min(cut, text.find(placeholder));
    found.emplace(text.substr(0, cut), text);
  }
  return found;
}

TEST(ProtocolDocTest, ErrorTextsMatchTheSources) {
  const Beginnings code = fromSources();
  const Beginnings doc = fromDocument();
  ASSERT_GT(doc.size(), 20u) << "no error table found in docs/protocol.md";
  // Planted: a beginning every host has, so a reader that finds nothing fails.
  ASSERT_TRUE(code.count("unknown cmd ")) << "the sources were not read";
  ASSERT_TRUE(doc.count("unknown cmd ")) << "the document was not read";

  for (const auto& [beginning, unit] : code) {
    EXPECT_TRUE(doc.count(beginning))
        << unit << " builds an error starting \"" << beginning
        << "\" that docs/protocol.md does not list under \"Error texts\"";
  }
  for (const auto& [beginning, text] : doc) {
    EXPECT_TRUE(code.count(beginning))
        << "docs/protocol.md lists \"" << text << "\", which no native-side source builds";
  }
}

}  // namespace
}  // namespace embrix::test
