// The programs as they are shipped: what they read at run time is beside them (data/), never in
// the checkout they were built from, so an installation or a moved or deleted checkout runs the
// same.
#include "base/testing/build_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zivo::tools::cli {
namespace {

namespace fs = std::filesystem;

// Every place `text` names a path below `root`, other than the build tree's own (the debug
// information's compile folder, which nothing reads at run time).
std::vector<std::string> SourcePaths(const std::string& text, const std::string& root,
                                     const std::string& build) {
  std::vector<std::string> found;
  for (size_t at = text.find(root + "/"); at != std::string::npos;
       at = text.find(root + "/", at + 1)) {
    size_t end = at;
    while (end < text.size() && text[end] >= ' ' && text[end] < 0x7f)
      ++end;
    const std::string path = text.substr(at, end - at);
    if (path != build && !path.starts_with(build + "/"))
      found.push_back(path);
  }
  return found;
}

TEST(BuildTree, NoProgramNamesAFileOfTheSourceTree) {
  const std::string source = fs::canonical(build_tree::SourceDir()).string();
  const std::string build = fs::canonical(fs::path(build_tree::BinDir()).parent_path()).string();
  for (const char* program : {"Zivo", "data/app.so", "zivo-svc", "zivo-call", "awg-node",
                              "backend-sim", "zivo-gallery"}) {
    SCOPED_TRACE(program);
    const std::string path = build_tree::Program(program);
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::string bytes(fs::file_size(path), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(SourcePaths(bytes, source, build), std::vector<std::string>{});
  }
  // What they read instead, laid out beside them by the build.
  for (const char* data : {"data/fonts.conf", "data/app.so", "data/app_assets/assets/servers.json"})
    EXPECT_TRUE(fs::is_regular_file(build_tree::Program(data))) << data;
}

}  // namespace
}  // namespace zivo::tools::cli
