// For the desktop program's tests: a folder of the test's own for the program's per-user places
// and the service's pipe and data.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace zivo::testing {

// Makes /tmp/zivo-TAG-XXXXXX with run/ (mode 0700), config/, pipe/ and data/, and points
// XDG_RUNTIME_DIR, ZIVO_CONFIG_HOME, ZIVO_PIPE_DIR and ZIVO_PROGRAMDATA into it; its path.
inline std::filesystem::path MakeSessionFolder(const std::string& tag) {
  namespace fs = std::filesystem;
  std::string tmpl = "/tmp/zivo-" + tag + "-XXXXXX";
  const fs::path dir = mkdtemp(tmpl.data());
  for (const char* sub : {"run", "config", "pipe", "data"})
    fs::create_directory(dir / sub);
  fs::permissions(dir / "run", fs::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  setenv("ZIVO_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("ZIVO_PIPE_DIR", (dir / "pipe").c_str(), 1);
  setenv("ZIVO_PROGRAMDATA", (dir / "data").c_str(), 1);
  return dir;
}

}  // namespace zivo::testing
