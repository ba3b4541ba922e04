// docs/pipe-calls.md against the service: its table of calls is the service's call table, name for
// name, so that a call added, renamed or dropped cannot leave the reference behind.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/build_tree.h"
#include "service/svc/svc.h"

namespace zivo::svc {
namespace {

TEST(PipeCallsDoc, TheTableIsTheServicesCalls) {
  std::ifstream in(zivo::build_tree::SourceDir() + "/docs/pipe-calls.md");
  ASSERT_TRUE(in) << "no docs/pipe-calls.md";
  // The first cell of each row of the table ("| call | arguments | answer |"): one name or more in
  // backticks.
  std::set<std::string> documented;
  bool header = true;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("| `")) {
      header = header && !line.starts_with("| call ");
      continue;
    }
    const std::string cell = line.substr(2, line.find(" |", 1) - 2);
    for (size_t open = cell.find('`'); open != std::string::npos;) {
      const size_t close = cell.find('`', open + 1);
      ASSERT_NE(close, std::string::npos) << line;
      documented.insert(cell.substr(open + 1, close - open - 1));
      open = cell.find('`', close + 1);
    }
  }
  EXPECT_FALSE(header) << "no table of calls";
  const std::vector<std::string> names = Service::CallNames();
  EXPECT_EQ(documented, std::set<std::string>(names.begin(), names.end()));
}

}  // namespace
}  // namespace zivo::svc
