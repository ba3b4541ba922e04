/*
 * Tests HttpClient against a real TLS server on a loopback thread, with TestReactor driving the
 * loop and a FakeResolver that knows only "localhost". Cases cover trust, name checks with a given
 * address, resolving, the body limit, each phase limit, POST with headers, proxy variables being
 * ignored, streaming with an early stop, cancellation by destroying the client, and
 * reachabilityGet. A last table checks HostsFileLookup on a small hosts text.
 */
#include "app/core/net/http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "app/core/net/fake_net.h"
#include "app/core/net/test_reactor.h"
#include "base/testing/build_tree.h"

namespace zivo::app {
namespace {

using namespace std::chrono_literals;
using base::IpAddr;

// The test CA, server certificate and key come from the source tree.
const std::string kTestdata = zivo::build_tree::SourceDir() + "/tools/update-server/testdata";

// A TLS server on 127.0.0.1 with the update server's test certificate (127.0.0.1, localhost).
class TlsServer {
 public:
  // /big returns 100 bytes, for the body-limit edges; /stall holds its answer and /halfbody its
  // second chunk until the server is released, for the head and body limits.
  TlsServer() : server_((kTestdata + "/server.pem").c_str(), (kTestdata + "/server.key").c_str()) {
    server_.Get("/ok", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("ok", "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& q, httplib::Response& r) {
      r.status = 201;
      r.set_header("X-Seen", q.get_header_value("X-Token"));
      r.set_content(q.method + " " + q.get_header_value("Content-Type") + " " + q.body,
                    "text/plain");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(std::string(100, 'x'), "text/plain");
    });
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& r) {
      // Sleeps on the server's thread, so a stalled request never blocks the loop under test.
      while (!released_)
        std::this_thread::sleep_for(5ms);
      r.set_content("late", "text/plain");
    });
    server_.Get("/halfbody", [this](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("half", 4);
          return true;
        }
        while (!released_)
          std::this_thread::sleep_for(5ms);
        sink.done();
        return true;
      });
    });
    // A free port is bound before the listen thread starts, so port() is valid as soon as
    // construction ends.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TlsServer() {
    // Releasing first lets a handler still stalled return, so stop and join can finish.
    released_ = true;
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::SSLServer server_;
  std::atomic<bool> released_{false};
  int port_ = 0;
  std::thread thread_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  // Only "localhost" resolves; any other name gets no address.
  HttpClientTest() { resolver_.names["localhost"].addrs = {*IpAddr::Parse("127.0.0.1")}; }

  // An empty file adds no roots, so only the system's are trusted, and the test CA is not.
  std::unique_ptr<HttpClient> Client(std::string ca_file) {
    auto client = HttpClient::Create(reactor_.io(), resolver_, {.caFile = std::move(ca_file)});
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }

  // The tests read an empty optional as a task that did not end.
  template <class T>
  std::optional<Value<T>> Run(Task<T> task) {
    return reactor_.Run(std::move(task));
  }

  std::string Url(std::string host, std::string path) const {
    return "https://" + host + ":" + std::to_string(server_.port()) + path;
  }

  TestReactor reactor_;
  FakeResolver resolver_;
  TlsServer server_;
};

TEST_F(HttpClientTest, Outcomes) {
  const std::string ca = kTestdata + "/ca.pem";
  struct Case {
    std::string trace;
    std::string ca;
    std::string host;
    std::string path;
    std::optional<std::string> address;
    HttpLimits limits;
    std::size_t max_body;
    int status;          // 0: a failure
    std::string result;  // the body, or a part of the failure's text
  };
  // A head limit of 300ms makes /stall fail on the head well before the server is released.
  const HttpLimits quick{.connect = 1s, .head = 300ms, .body = 1s};
  const std::vector<Case> cases = {
      {"IP literal, test root trusted", ca, "127.0.0.1", "/ok", {}, {}, kMaxHttpBody, 200, "ok"},
      {"name through the resolver", ca, "localhost", "/ok", {}, {}, kMaxHttpBody, 200, "ok"},
      {"address given: the URL's name is checked",
       ca,
       "localhost",
       "/ok",
       "127.0.0.1",
       {},
       kMaxHttpBody,
       200,
       "ok"},
      {"address given, a name the certificate lacks",
       ca,
       "api.zivo.test",
       "/ok",
       "127.0.0.1",
       {},
       kMaxHttpBody,
       0,
       "certificate"},
      {"a name no source knows",
       ca,
       "nowhere.test",
       "/ok",
       {},
       {},
       kMaxHttpBody,
       0,
       "resolve nowhere.test: no address"},
      {"the test root not trusted", "", "127.0.0.1", "/ok", {}, {}, kMaxHttpBody, 0, "certificate"},
      {"body over the limit", ca, "127.0.0.1", "/big", {}, {}, 99, 0, "body: over 99 bytes"},
      {"body at the limit", ca, "127.0.0.1", "/big", {}, {}, 100, 200, std::string(100, 'x')},
      {"no head in time",
       ca,
       "127.0.0.1",
       "/stall",
       {},
       quick,
       kMaxHttpBody,
       0,
       "response head: timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    // A fresh client per case, so one case's trust or connection cannot carry into the next.
    auto client = Client(c.ca);
    HttpRequest request{.url = Url(c.host, c.path), .limits = c.limits, .maxBody = c.max_body};
    if (c.address)
      request.address = *IpAddr::Parse(*c.address);
    auto out = Run(client->fetch(std::move(request)));
    ASSERT_TRUE(out.has_value());
    // For a failure, `result` need only be a part of the error text, since curl's wording for
    // certificate faults varies.
    if (c.status == 0) {
      ASSERT_FALSE(out->has_value());
      EXPECT_NE(out->error().Text().find(c.result), std::string::npos) << out->error().Text();
    } else {
      ASSERT_TRUE(out->has_value()) << out->error().Text();
      EXPECT_EQ((*out)->status, c.status);
      EXPECT_EQ((*out)->body, c.result);
    }
  }
}

TEST_F(HttpClientTest, PostsHeadersAndBodyAndIgnoresProxySettings) {
  // A proxy at a dead port: a client that followed the environment would fail.
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  auto client = Client(kTestdata + "/ca.pem");
  auto out = Run(client->fetch(
      {.method = "POST",
       .url = Url("localhost", "/echo"),
       .headers = {{"X-Token", "t1"}, {"Content-Type", "application/json; charset=utf-8"}},
       .body = "{\"a\":1}"}));
  // Cleared before any assertion, so a failure here does not leave the variables set for later
  // tests.
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(out && out->has_value()) << (out ? out->error().Text() : "no end");
  EXPECT_EQ((*out)->status, 201);
  EXPECT_EQ((*out)->headers["x-seen"], "t1");
  EXPECT_EQ((*out)->body, "POST application/json; charset=utf-8 {\"a\":1}");

  // CR and LF in a value are refused by Run before any connection is made.
  auto bad =
      Run(client->fetch({.url = Url("localhost", "/ok"), .headers = {{"X-A", "1\r\nX-B: 2"}}}));
  ASSERT_TRUE(bad && !bad->has_value());
}

TEST_F(HttpClientTest, StreamsAndEndsEarly) {
  auto client = Client(kTestdata + "/ca.pem");
  std::string got;
  int head = 0;
  auto whole = Run(client->stream(
      {.url = Url("127.0.0.1", "/big")},
      [&](int status, const std::map<std::string, std::string>&) { return head = status, true; },
      [&](std::string_view piece) { return got.append(piece), true; }));
  ASSERT_TRUE(whole && whole->has_value()) << (whole ? whole->error().Text() : "no end");
  EXPECT_EQ(**whole, 200);
  EXPECT_EQ(head, 200);
  EXPECT_EQ(got, std::string(100, 'x'));

  // on_head returns false, yet the result is still the 200 status, since it was stored before
  // on_head was asked.
  auto stopped = Run(client->stream(
      {.url = Url("127.0.0.1", "/big")},
      [](int, const std::map<std::string, std::string>&) { return false; },
      [](std::string_view) { return true; }));
  ASSERT_TRUE(stopped && stopped->has_value());
  EXPECT_EQ(**stopped, 200);
}

TEST_F(HttpClientTest, EndingTheClientCancelsItsTransfers) {
  auto client = Client(kTestdata + "/ca.pem");
  std::optional<base::Result<HttpResponse>> out;
  spawn([](Task<base::Result<HttpResponse>> fetch, auto& out) -> Task<void> {
    out = co_await std::move(fetch);
  }(client->fetch({.url = Url("127.0.0.1", "/stall")}), out));
  // Gives the loop twenty turns so the request reaches the server and stalls there.
  reactor_.Turns(20, [] { return false; });
  // Destroying the client runs ~Core, which ends the pending fetch; Drain then lets the spawned
  // task resume and store it.
  client.reset();
  reactor_.loop().Drain();
  ASSERT_TRUE(out && !out->has_value());
  EXPECT_EQ(out->error().Text(), "cancelled");
}

TEST_F(HttpClientTest, ReachabilityCountsAHeadWhoseBodyStalls) {
  auto client = Client(kTestdata + "/ca.pem");
  const HttpLimits quick{.connect = 1s, .head = 200ms, .body = 200ms};
  struct Case {
    std::string path;
    bool reachable;
  };
  // /halfbody sends its head and then stalls its body past 200ms, and still counts; /stall never
  // sends a head in time.
  for (const Case& c : std::vector<Case>{{"/halfbody", true}, {"/stall", false}, {"/ok", true}}) {
    SCOPED_TRACE(c.path);
    auto out = Run(reachabilityGet(*client, Url("127.0.0.1", c.path), quick));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.reachable);
  }
}

TEST(HostsFile, Lookup) {
  // The text holds a comment line, a line whose first field is not an address, an inline comment,
  // a tab and an upper-case name.
  const std::string text =
      "# lab\n127.0.0.21 api.zivo.test v1.zivo.test\n"
      "bad-line api.zivo.test\n::1 api.zivo.test  # six\n127.0.0.22\tAPI.zivo.test\n";
  struct Case {
    std::string name;
    Family family;
    std::vector<std::string> want;
  };
  // The expected answers keep file order, match the name regardless of case, filter by family and
  // never treat a comment's word as a name.
  const std::vector<Case> cases = {
      {"api.zivo.test", Family::any, {"127.0.0.21", "::1", "127.0.0.22"}},
      {"api.zivo.test", Family::v4, {"127.0.0.21", "127.0.0.22"}},
      {"v1.zivo.test", Family::v6, {}},
      {"lab", Family::any, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const IpAddr& a : HostsFileLookup(text, c.name, c.family))
      got.push_back(a.ToString());
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace zivo::app
