// Where a test finds what the build made, from the running test's own place in the build tree:
// every executable builds into <build>/bin. Nothing here is compiled in, so a build tree can move,
// and another clone's compiles are the same commands and hit the same cache entries.
#pragma once

#include <string>
#include <string_view>

namespace zivo::build_tree {

// <build>/bin: the folder of the running executable.
std::string BinDir();
// A program of the build: <build>/bin/<name>.
std::string Program(std::string_view name);
// The source tree this build was configured from, for the tests that read or run its files
// (scripts, texts): read from <build>/source-root, which the configure step writes.
std::string SourceDir();

}  // namespace zivo::build_tree
