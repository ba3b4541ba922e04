#include "toolkit/window/input_method.h"

#include <gtest/gtest.h>

#include <string>

namespace zivo::window {
namespace {

// Which answers of an input method to TRANSPORT keep it on the X connection or a local socket.
TEST(InputMethod, OnlyTheXConnectionAndLocalSocketsAreTransports) {
  const auto is_socket = [](const std::string& path) { return path == "/tmp/.ximsock"; };
  struct Row {
    const char* answer;
    bool local;
  } rows[] = {
      {"@transport=X/", true},
      {"@transport=X/,local/host:/tmp/.ximsock", true},
      {"@transport=local/host:/tmp/.ximsock", true},
      {"@transport=local/:/tmp/.ximsock", true},
      {"@transport=local/unix:/tmp/.ximsock", true},
      {"@transport=local/localhost:/tmp/.ximsock", true},
      // Another host is looked up by name first, past the kill switch.
      {"@transport=local/elsewhere.example:/tmp/.ximsock", false},
      {"@transport=X/,local/elsewhere.example:/tmp/.ximsock", false},
      {"@transport=tcp/127.0.0.1:9999", false},
      {"@transport=X/,tcp/192.0.2.7:9999", false},
      {"@transport=tcp/192.0.2.7:9999,X/", false},
      {"@transport=inet6/[::1]:9999", false},
      {"@transport=local/host:/tmp/missing", false},
      {"@transport=local/host", false},
      {"@transport=local/host:", false},
      {"@transport= X/", false},
      {"@transport=x/", false},
      {"@transport=X/,", false},
      {"@transport=", false},
      {"X/", false},
      {"", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.answer);
    EXPECT_EQ(internal::LocalTransports(r.answer, is_socket, "host"), r.local);
  }
}

}  // namespace
}  // namespace zivo::window
