// docs/settings.md against the code: the settings the programs read, and what a set-group-id start
// keeps and removes. The tables are the contract a newcomer and an operator read; a setting added,
// renamed or let through without its row fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/setting/setting.h"
#include "base/testing/build_tree.h"

namespace zivo::base {
namespace {

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first cells of the rows of the table under the heading `heading` ("## ..."), the header
// row and the rule left out.
std::vector<std::string> FirstCells(const std::string& doc, const std::string& heading) {
  std::vector<std::string> out;
  std::istringstream in(doc);
  bool under = false;
  int rows = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) {
      under = line == heading;
      continue;
    }
    if (!under || !line.starts_with("| "))
      continue;  // the rule below the header is "|---|..."
    if (rows++ == 0)
      continue;  // the header
    out.push_back(line.substr(2, line.find(" |", 1) - 2));
  }
  return out;
}

// The names in backticks of a cell, each with whether "but " comes before it in the cell.
struct Name {
  std::string text;
  bool after_but = false;
};
std::vector<Name> Names(const std::string& cell) {
  std::vector<Name> out;
  for (size_t open = cell.find('`'); open != std::string::npos;
       open = cell.find('`', cell.find('`', open + 1) + 1)) {
    const size_t close = cell.find('`', open + 1);
    if (close == std::string::npos)
      break;
    out.push_back({cell.substr(open + 1, close - open - 1),
                   cell.substr(0, open).find("but ") != std::string::npos});
  }
  return out;
}

std::set<std::string> TableSettings(const std::string& doc) {
  std::set<std::string> out;
  for (const std::string& cell : FirstCells(doc, "## Environment")) {
    for (const Name& n : Names(cell))
      out.insert(n.text);
  }
  return out;
}

const std::string& Doc() {
  static const std::string doc = ReadText(build_tree::SourceDir() + "/docs/settings.md");
  return doc;
}

// Every ZIVO_ name the programs' code asks for (a quoted literal in a source that is no test,
// benchmark or test kit), and every name of the table is one of them.
TEST(SettingsDoc, TheTableNamesEverySettingTheProgramsRead) {
  ASSERT_FALSE(Doc().empty()) << "no docs/settings.md";
  const std::regex literal("\"(ZIVO_[A-Z0-9_]+)\"");
  std::set<std::string> read;
  for (const char* top : {"base", "platform", "awg", "service", "toolkit", "desktop", "app"}) {
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(build_tree::SourceDir() + "/" + top)) {
      const std::string path = e.path().string();
      if (!e.is_regular_file() || !(path.ends_with(".cc") || path.ends_with(".h")) ||
          path.ends_with("_test.cc") || path.ends_with("_bench.cc") ||
          path.find("/testing/") != std::string::npos)
        continue;
      const std::string text = ReadText(e.path());
      for (std::sregex_iterator m(text.begin(), text.end(), literal), end; m != end; ++m)
        read.insert((*m)[1]);
    }
  }
  EXPECT_EQ(TableSettings(Doc()), read);
}

TEST(SettingsDoc, ASecureStartKeepsAndRemovesWhatTheTablesSay) {
  const auto system = [] { return std::optional<std::string>("/run/user/1000"); };
  const std::vector<std::string> secure = FirstCells(Doc(), "## In a set-group-id start");
  ASSERT_GE(secure.size(), 1u);
  std::set<std::string> kept;
  for (const Name& n : Names(secure[0])) {
    SCOPED_TRACE(n.text);
    kept.insert(n.text);
    EXPECT_EQ(internal::Decide(n.text, "1", true, system), "1");
  }
  for (const char* place : {"XDG_RUNTIME_DIR", "HOME"})
    EXPECT_EQ(internal::Decide(place, "/tmp/caller", true, system), "/run/user/1000") << place;
  EXPECT_EQ(internal::Decide("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/b", true, system),
            "unix:path=/run/b");
  EXPECT_EQ(
      internal::Decide("DBUS_SESSION_BUS_ADDRESS", "tcp:host=192.0.2.1,port=1", false, system),
      std::nullopt);
  for (const std::string& name : TableSettings(Doc())) {
    SCOPED_TRACE(name);
    if (!kept.contains(name)) {
      EXPECT_EQ(internal::Decide(name, "/tmp/x", true, system), std::nullopt);
    }
  }

  // The environment's allow list: every name of the table kept in the form its row gives (a
  // plain value of that form here), the table naming every name the code keeps, and a variable of
  // no row removed.
  const std::vector<std::string> rows = FirstCells(Doc(), "## Kept in a set-group-id start");
  ASSERT_FALSE(rows.empty());
  const auto sample = [](std::string_view name) -> std::string {
    if (name == "DISPLAY")
      return ":0";
    if (name == "XAUTHORITY")
      return "/home/u/.Xauthority";
    if (name == "DBUS_SESSION_BUS_ADDRESS")
      return "unix:path=/run/user/1000/bus";
    if (name == "XMODIFIERS")
      return "@im=ibus";
    if (name.starts_with("ZIVO_"))
      return "1";
    return "C.UTF-8";
  };
  std::set<std::string> listed;
  for (const std::string& cell : rows) {
    for (const Name& n : Names(cell)) {
      SCOPED_TRACE(n.text);
      listed.insert(n.text);
      EXPECT_TRUE(internal::SecureKeeps(n.text, sample(n.text)));
    }
  }
  std::set<std::string> code;
  for (std::string_view name : internal::SecureKeptNames())
    code.insert(std::string(name));
  EXPECT_EQ(listed, code);
  for (const char* other :
       {"PATH", "XENVIRONMENT", "XCURSOR_PATH", "SDL_VIDEODRIVER", "LD_PRELOAD"})
    EXPECT_FALSE(internal::SecureKeeps(other, "x")) << other;
}

}  // namespace
}  // namespace zivo::base
