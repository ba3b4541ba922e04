// For tests: an HttpFetcher that answers from a script, on the loop's clock.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "app/core/net/http.h"

namespace zivo::app {

class ScriptedHttp final : public HttpFetcher {
 public:
  struct Reply {
    int status = 0;  // 0: the request fails
    std::string body;
    std::chrono::nanoseconds delay{0};  // a delay past the head limit is that time-out
  };
  // "METHOD url" or "METHOD url via address" -> the replies in turn, the last one for good. A
  // request without a script fails as refused.
  std::map<std::string, std::deque<Reply>> replies;
  std::vector<HttpRequest> sent;

  static std::string Key(const HttpRequest& r) {
    return r.method + " " + r.url + (r.address ? " via " + r.address->ToString() : "");
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> out;
    for (const HttpRequest& r : sent)
      out.push_back(Key(r));
    return out;
  }

  Task<base::Result<HttpResponse>> fetch(HttpRequest request) override {
    const std::string key = Key(request);
    const std::chrono::nanoseconds head = request.limits.connect + request.limits.head;
    sent.push_back(std::move(request));
    auto it = replies.find(key);
    if (it == replies.end() || it->second.empty())
      co_return base::Fail("connect: connection refused");
    Reply reply = it->second.front();
    if (it->second.size() > 1)
      it->second.pop_front();
    if (reply.delay >= head) {
      co_await sleep(head);
      co_return base::Fail("response head: timed out");
    }
    if (reply.delay.count() > 0)
      co_await sleep(reply.delay);
    if (reply.status == 0)
      co_return base::Fail("connect: connection refused");
    HttpResponse out;
    out.status = reply.status;
    out.body = std::move(reply.body);
    co_return out;
  }
};

}  // namespace zivo::app
