/*
 * Finds what the build made, starting from the running test: BinDir follows /proc/self/exe,
 * Program appends a name to that folder, and SourceDir reads source-root one level above bin. Each
 * result is worked out once and then kept for the life of the process.
 */
#include "base/testing/build_tree.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace zivo::build_tree {

std::string BinDir() {
  static const std::string dir = [] {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      std::cerr << "testing: readlink /proc/self/exe: " << ec.message() << "\n";
      std::abort();
    }
    return self.parent_path().string();
  }();
  return dir;
}

std::string Program(std::string_view name) {
  return BinDir() + "/" + std::string(name);
}

std::string SourceDir() {
  static const std::string dir = [] {
    const std::string file =
        (std::filesystem::path(BinDir()).parent_path() / "source-root").string();
    std::ifstream in(file);
    std::string line;
    // A missing file or an empty first line aborts, so no test goes on with an empty source path.
    if (!std::getline(in, line) || line.empty()) {
      std::cerr << "testing: " << file << " names no source tree (configure the build again)\n";
      std::abort();
    }
    return line;
  }();
  return dir;
}

}  // namespace zivo::build_tree
