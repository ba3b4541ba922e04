// For tests: the desktop program's side of "vpnapp/vpn" as a script of answers per method. An
// unscripted method is answered as not implemented; every answer comes a loop turn later.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/core/bridge/bridge.h"

namespace zivo::app {

class ScriptedHost final : public MethodCaller {
 public:
  Task<MethodResponse> Call(std::string method, ChannelValue arguments) override {
    sent.emplace_back(method, std::move(arguments));
    auto it = answers.find(method);
    MethodResponse r = it == answers.end() ? MethodResponse::NotImplemented() : it->second;
    Future<MethodResponse> answer;
    CurrentLoop().Post([answer, r] { answer.Set(r); });
    co_return co_await answer;
  }
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    for (const auto& [m, args] : sent)
      out.push_back(m);
    return out;
  }

  std::map<std::string, MethodResponse> answers;
  std::vector<std::pair<std::string, ChannelValue>> sent;
};

}  // namespace zivo::app
