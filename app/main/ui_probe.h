// The UI probe's server: a local stream socket on which tools ask what the window shows (see
// toolkit/ui/probe.h), a line per request and a line per answer. It runs on the UI loop through
// the engine's descriptor watches, with no thread of its own, so every answer is given between
// frames from the tree as last laid out.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "toolkit/engine/app_api.h"

namespace zivo::app {

class UiProbeServer {
 public:
  using Answer = std::function<std::string(std::string_view request)>;

  // Listens on the socket `path`, reachable by this user alone. A socket left there by an
  // earlier run is replaced; any other file is left as it is and the listen fails.
  static base::Result<std::unique_ptr<UiProbeServer>> Listen(const zivo_io* io, std::string path,
                                                             Answer answer);
  UiProbeServer(const UiProbeServer&) = delete;
  UiProbeServer& operator=(const UiProbeServer&) = delete;
  ~UiProbeServer();  // closes every connection and removes the socket

 private:
  struct Client {
    std::uint64_t watch = 0;
    std::string pending;  // the start of a request whose newline has not come yet
  };
  UiProbeServer(const zivo_io* io, std::string path, int fd, Answer answer);
  std::uint64_t WatchRead(int fd);
  void Ready(int fd);
  void Accept();
  void Read(int fd);
  void Drop(int fd);

  const zivo_io* io_;
  std::string path_;
  int listen_fd_;
  std::uint64_t listen_watch_ = 0;
  Answer answer_;
  std::map<int, Client> clients_;
};

}  // namespace zivo::app
