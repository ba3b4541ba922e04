/*
 * Tests the HTTPS server and the authority over real TLS through a curl-based client, judging each
 * plain answer and each fault by what the client gets (curl code, status, body) and by the lines
 * the server logs. Each table row starts its own server on a fixed loopback address and any free
 * port, fetches once, and destroys the server before reading the lines. The other tests cover the
 * reset fault, that two authorities differ and do not trust each other's leaves, and that Issue
 * refuses a name with a comma.
 */
#include "tools/backend-sim/sim/https.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tools/backend-sim/sim/test_client.h"

namespace zivo::tools::sim {
namespace {

// Gathers on_line output under a mutex, since the server calls on_line from several threads at
// once.
struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  HttpsServer::OnLine Sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu);
      all.push_back(line);
    };
  }
  // Returns every line so far and leaves the list empty.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(all, {});
  }
};

// Echoes what it was asked, so a row can see the request as the handler got it.
Response Echo(const Request& r) {
  // Status 203 and the note "echo" differ from the defaults, so a row's line shows the handler ran
  // instead of a fault. For the first row the body is "POST /p/q ?n=a%20b a=1 n=a b hi": the query
  // stays raw while params holds the decoded "a b".
  return Response{.status = 203,
                  .body = r.method + " " + r.path + " ?" + r.query + " a=" + r.Header("x-a") +
                          " n=" + (r.params.contains("n") ? r.params.at("n") : "") + " " + r.body,
                  .contentType = "text/plain",
                  .note = "echo"};
}

TEST(Https, FaultsOverRealTls) {
  auto authority = Authority::Create();
  ASSERT_TRUE(authority) << authority.error().Text();
  struct Case {
    std::string name, fault, url;  // "%s" in the url is the server's port
    std::vector<std::string> names;
    Fetch fetch;
    CURLcode code;
    long status;
    std::string body, line;
  } cases[] = {
      {"answer",
       "",
       "https://127.0.0.211:%s/p/q?n=a%20b",
       {},
       Fetch{.method = "POST", .headers = {"X-A: 1"}, .body = "hi"},
       CURLE_OK,
       203,
       "POST /p/q ?n=a%20b a=1 n=a b hi",
       "t 127.0.0.211 POST /p/q 203 echo"},
      // The name is served at the address: SNI and the check keep the URL's host.
      {"name",
       "",
       "https://api.sim.test:%s/x",
       {"api.sim.test"},
       Fetch{.connect_to = "api.sim.test::127.0.0.211:"},
       CURLE_OK,
       203,
       "GET /x ? a= n= ",
       "t 127.0.0.211 GET /x 203 echo"},
      {"unlisted name",
       "",
       "https://other.sim.test:%s/x",
       {"api.sim.test"},
       Fetch{.connect_to = "other.sim.test::127.0.0.211:"},
       CURLE_PEER_FAILED_VERIFICATION,
       0,
       "",
       ""},
      {"wrongCert",
       "wrongCert",
       "https://127.0.0.211:%s/x",
       {},
       {},
       CURLE_PEER_FAILED_VERIFICATION,
       0,
       "",
       ""},
      {"refuse", "refuse", "https://127.0.0.211:18999/x", {}, {}, CURLE_COULDNT_CONNECT, 0, "", ""},
      {"blackhole",
       "blackhole",
       "https://127.0.0.211:%s/x",
       {},
       Fetch{.timeout_ms = 300},
       CURLE_OPERATION_TIMEDOUT,
       0,
       "",
       ""},
      {"status",
       "503",
       "https://127.0.0.211:%s/x",
       {},
       {},
       CURLE_OK,
       503,
       "{}",
       "t 127.0.0.211 GET /x 503"},
      {"rate",
       "429",
       "https://127.0.0.211:%s/x",
       {},
       {},
       CURLE_OK,
       429,
       R"({"error":"rate limited"})",
       "t 127.0.0.211 GET /x 429"},
      {"html",
       "html",
       "https://127.0.0.211:%s/x",
       {},
       {},
       CURLE_OK,
       200,
       "",
       "t 127.0.0.211 GET /x 200 html"},
      {"notObject",
       "notObject",
       "https://127.0.0.211:%s/x",
       {},
       {},
       CURLE_OK,
       200,
       R"(["not an object"])",
       "t 127.0.0.211 GET /x 200 notObject"},
      {"slowHead",
       "slowHead",
       "https://127.0.0.211:%s/x",
       {},
       Fetch{.timeout_ms = 300},
       CURLE_OPERATION_TIMEDOUT,
       0,
       "",
       "t 127.0.0.211 GET /x 203 slowHead"},
      // The head came, then half the body: "GET /x ? a= n= " is 15 bytes.
      {"stalledBody",
       "stalledBody",
       "https://127.0.0.211:%s/x",
       {},
       Fetch{.timeout_ms = 300},
       CURLE_OPERATION_TIMEDOUT,
       203,
       "GET /x ",
       "t 127.0.0.211 GET /x 203 stalledBody"},
  };
  // Every row gets a fresh server and a fresh Lines, so no fault or log line carries into the next
  // row.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    // A five-second `slow` outlasts the 300 ms client timeouts, so the slowHead and stalledBody
    // rows end by the client timing out, not by the server resuming.
    auto server = HttpsServer::Start(*authority,
                                     {.role = "t",
                                      .host = "127.0.0.211",
                                      .names = c.names,
                                      .fault = c.fault,
                                      .slow = std::chrono::seconds(5)},
                                     Echo, lines.Sink());
    ASSERT_TRUE(server) << server.error().Text();
    // The row's fetch is copied so the CA and the final URL can be filled in without touching the
    // table.
    Fetch f = c.fetch;
    f.ca_pem = authority->CaPem();
    f.url = c.url;
    // Only the first "%s" is replaced; the refuse row carries a fixed port instead, since nothing
    // listens there.
    if (const auto at = f.url.find("%s"); at != std::string::npos)
      f.url.replace(at, 2, std::to_string((*server)->Port()));
    const Fetched got = f.Run();
    EXPECT_EQ(got.code, c.code) << curl_easy_strerror(got.code);
    EXPECT_EQ(got.status, c.status);
    // The page's exact text belongs to the server, so only "<html>" is looked for.
    if (c.name == "html")
      EXPECT_NE(got.body.find("<html>"), std::string::npos) << got.body;
    else
      EXPECT_EQ(got.body, c.body);
    // The server is destroyed before the lines are taken, so the comparison covers all it logged
    // while serving.
    server->reset();
    const auto all = lines.Take();
    // An empty expected line means no line at all: wrongCert, refuse, blackhole and the unlisted
    // name log nothing.
    EXPECT_EQ(all, c.line.empty() ? std::vector<std::string>{} : std::vector{c.line});
  }
}

TEST(Https, ResetEndsTheConnectionBeforeTls) {
  auto authority = Authority::Create();
  ASSERT_TRUE(authority);
  Lines lines;
  auto server = HttpsServer::Start(
      *authority, {.role = "t", .host = "127.0.0.212", .fault = "reset"}, Echo, lines.Sink());
  ASSERT_TRUE(server) << server.error().Text();
  const Fetched got =
      Fetch{.ca_pem = authority->CaPem(),
            .url = "https://127.0.0.212:" + std::to_string((*server)->Port()) + "/x"}
          .Run();
  // Any curl failure passes here; the test does not pin one code.
  EXPECT_NE(got.code, CURLE_OK);
  EXPECT_EQ(got.status, 0);
  server->reset();
  // The reset line has no method or path, since the connection ends before any request is read.
  EXPECT_EQ(lines.Take(), std::vector<std::string>{"t 127.0.0.212 reset"});
}

TEST(Https, EachAuthorityIsNew) {
  auto a = Authority::Create();
  auto b = Authority::Create();
  ASSERT_TRUE(a && b);
  // Two Create calls must give different CA certificates, each in PEM form.
  EXPECT_NE(a->CaPem(), b->CaPem());
  EXPECT_TRUE(a->CaPem().starts_with("-----BEGIN CERTIFICATE-----\n"));
  // A leaf of one authority is not trusted under the other.
  auto server = HttpsServer::Start(*a, {.role = "t", .host = "127.0.0.213"}, Echo, [](auto&) {});
  ASSERT_TRUE(server);
  const Fetched got = Fetch{.ca_pem = b->CaPem(), .url = (*server)->Origin() + "/x"}.Run();
  EXPECT_EQ(got.code, CURLE_PEER_FAILED_VERIFICATION);
  // A comma cannot be in a host name, so Issue fails and quotes the rejected text.
  auto bad = a->Issue({"a,b"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "not a host name: \"a,b\"");
}

}  // namespace
}  // namespace zivo::tools::sim
