#include "service/engine/probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zivo::engine {
namespace {

// Bounds every wait a test makes, so a broken client fails the test instead of blocking it
// forever.
constexpr auto kWatchdog = std::chrono::seconds(20);

// A self-signed certificate for IP 127.0.0.1, made afresh for this run.
struct TestCertificate {
  TestCertificate() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from one hour before now to one hour after, so a small clock skew does not fail the
    // handshake.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("zivo probe test"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    // mkstemp only reserves a unique name here; the descriptor is closed and the file is reopened
    // with fopen so PEM_write_X509 can write it.
    char tmpl[] = "/tmp/zivo-probe-ca-XXXXXX";
    const int fd = mkstemp(tmpl);
    close(fd);
    pem_path = tmpl;
    FILE* f = std::fopen(tmpl, "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
  // Deletes the PEM file, so the certificate must outlive every probe that was given pem_path.
  ~TestCertificate() {
    std::remove(pem_path.c_str());
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem_path;
};

// A loopback HTTP(S) server. Each path answers in its own way:
//   /204 /302 /404 /500   that status (the 302 points to /404)
//   /slow                 200 with a long body that never comes
//   /hang                 reads the request and never answers
// Anything else is 404. It counts requests per path.
class TestServer {
 public:
  // A certificate switches the server to TLS. Port 0 lets the kernel pick a free port, which
  // getsockname reads back into port_. stop_ is the eventfd that the destructor signals to end
  // every poll.
  explicit TestServer(const TestCertificate* tls = nullptr) {
    if (tls != nullptr) {
      ssl_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ssl_, tls->cert);
      SSL_CTX_use_PrivateKey(ssl_, tls->key);
    }
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    EXPECT_EQ(listen(listen_, 16), 0);
    socklen_t len = sizeof sin;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    stop_ = eventfd(0, EFD_CLOEXEC);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  // The eventfd counter is never read back, so after this write stop_ stays readable and every
  // later Readable call returns false. The accept thread is joined first, so connections_ cannot
  // grow while its threads are joined.
  ~TestServer() {
    const uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    accept_.join();
    for (auto& t : connections_)
      t.join();
    close(listen_);
    close(stop_);
    if (ssl_ != nullptr)
      SSL_CTX_free(ssl_);
  }

  std::string Url(const std::string& path) const {
    return std::string(ssl_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // operator[] inserts a zero entry for a path never seen, so an unrequested path reads as 0.
  int Requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return requests_[path];
  }
  int Connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(connections_.size());
  }
  // Serve notifies cv_ after each request it counts. The result is false if the path has no
  // request within kWatchdog.
  bool WaitRequest(const std::string& path) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWatchdog, [&] { return requests_[path] > 0; });
  }

 private:
  // Waits until `fd` is readable; false when the server stops first.
  bool Readable(int fd) {
    // An infinite poll is retried while it fails (for example on EINTR). If both descriptors are
    // ready, stop wins and the result is false.
    pollfd fds[2] = {{.fd = fd, .events = POLLIN}, {.fd = stop_, .events = POLLIN}};
    while (poll(fds, 2, -1) < 0) {
    }
    return fds[1].revents == 0;
  }

  void AcceptLoop() {
    while (Readable(listen_)) {
      // A failed accept only goes back to polling.
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // The TLS handshake comes first. A failed handshake closes the connection before any request is
  // counted, so an unverified TLS probe leaves Requests unchanged.
  void Serve(int fd) {
    SSL* ssl = nullptr;
    if (ssl_ != nullptr) {
      ssl = SSL_new(ssl_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        close(fd);
        return;
      }
    }
    auto recv_some = [&](char* buf, int n) {
      return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(read(fd, buf, static_cast<size_t>(n)));
    };
    auto send_all = [&](const std::string& s) {
      if (ssl)
        SSL_write(ssl, s.data(), static_cast<int>(s.size()));
      else
        (void)!write(fd, s.data(), s.size());
    };
    std::string request;
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos) {
      // Decrypted bytes already buffered inside SSL do not make the socket readable, so the socket
      // is polled only when SSL has nothing pending.
      if ((ssl == nullptr || SSL_pending(ssl) == 0) && !Readable(fd))
        break;
      const int n = recv_some(buf, sizeof buf);
      if (n <= 0)
        break;
      request.append(buf, static_cast<size_t>(n));
    }
    // The path is the text between the first and second space of the request line. It is empty
    // when no space arrived, for example when the client closed without sending anything.
    const size_t sp = request.find(' ');
    const std::string path =
        sp == std::string::npos ? "" : request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    {
      std::lock_guard lock(mu_);
      ++requests_[path];
    }
    cv_.notify_all();
    // /302 sends a Location to /404 that the probe must not follow. /slow promises 1000000 body
    // bytes but sends 5, so only a client that stops after the headers returns. /hang sends
    // nothing.
    if (path == "/204") {
      send_all("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    } else if (path == "/302") {
      send_all("HTTP/1.1 302 Found\r\nLocation: /404\r\nContent-Length: 5\r\n\r\nmoved");
    } else if (path == "/500") {
      send_all("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    } else if (path == "/slow") {
      send_all("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nstart");
    } else if (path != "/hang") {
      send_all("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
    }
    // Keep the connection until the client closes it or the server stops.
    while (Readable(fd) && recv_some(buf, sizeof buf) > 0) {
    }
    if (ssl != nullptr)
      SSL_free(ssl);
    close(fd);
  }

  SSL_CTX* ssl_ = nullptr;
  int listen_ = -1;
  int stop_ = -1;
  uint16_t port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Serving threads are joined only in the destructor, so Connections() counts every connection
  // ever accepted.
  std::vector<std::thread> connections_;  // guarded by mu_
  std::map<std::string, int> requests_;   // guarded by mu_
};

class ProbeClientTest : public ::testing::Test {
 protected:
  // InitHTTP runs once, before any test starts a thread.
  static void SetUpTestSuite() { InitHTTP(); }
  base::Context ctx_ = base::Context::Background();
};

// 2xx and 3xx answer true and 4xx and 5xx answer false. /slow is true only because the probe stops
// at the end of the headers instead of waiting for the body.
TEST_F(ProbeClientTest, StatusDecides) {
  TestServer server;
  ProbeClient client;
  struct Case {
    const char* path;
    bool want;
  };
  for (const Case& c : {Case{"/204", true}, Case{"/302", true}, Case{"/slow", true},
                        Case{"/404", false}, Case{"/500", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(client.Answers(ctx_, server.Url(c.path)), c.want);
    EXPECT_EQ(server.Requests(c.path), 1);
  }
  // The redirect was not followed, and no connection was used twice.
  EXPECT_EQ(server.Requests("/404"), 1);
  // Five probes, five connections: each probe dials afresh, and following the 302 would have made
  // Requests("/404") equal to 2.
  EXPECT_EQ(server.Connections(), 5);
}

// Binding and then closing a socket yields a loopback port with no listener, so the connect is
// refused. An unclosed IPv6 bracket and an empty URL must also answer false.
TEST_F(ProbeClientTest, ARefusedPortAndABadURLAnswerFalse) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  close(fd);  // nothing listens there now
  ProbeClient client;
  EXPECT_FALSE(
      client.Answers(ctx_, "http://127.0.0.1:" + std::to_string(ntohs(sin.sin_port)) + "/"));
  EXPECT_FALSE(client.Answers(ctx_, "http://[::1/"));
  EXPECT_FALSE(client.Answers(ctx_, ""));
}

TEST_F(ProbeClientTest, CancellingEndsAServerThatNeverAnswers) {
  TestServer server;
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto answer = std::async(std::launch::async,
                           [&, ctx = ctx] { return HTTPAnswers(ctx, server.Url("/hang")); });
  // Waiting until the server has the request ensures that the cancellation interrupts the client's
  // poll, not its setup.
  ASSERT_TRUE(server.WaitRequest("/hang"));
  cancel();
  // The client has no time limit of its own: only the cancellation ends this wait.
  ASSERT_EQ(answer.wait_for(kWatchdog), std::future_status::ready);
  EXPECT_FALSE(answer.get());
  // The context is already cancelled, so Answers returns before it creates any handle; zero
  // requests for /204 confirms that no connection was made.
  EXPECT_FALSE(HTTPAnswers(ctx, server.Url("/204")));  // cancelled before it starts
  EXPECT_EQ(server.Requests("/204"), 0);
}

TEST_F(ProbeClientTest, NoProxyWhateverTheEnvironmentSays) {
  TestServer server;
  TestServer proxy;
  const std::string proxy_url = proxy.Url("");
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    setenv(var, proxy_url.c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  const bool answered = ProbeClient().Answers(ctx_, server.Url("/204"));
  // The variables are unset before the assertions, so a failure does not leave them set for the
  // next test.
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    unsetenv(var);
  EXPECT_TRUE(answered);
  EXPECT_EQ(server.Requests("/204"), 1);
  EXPECT_EQ(proxy.Connections(), 0);
}

// The probe with an empty ca_file fails during the handshake, before Serve counts a request, so
// the count stays at 1. With an unreadable roots path, AddRoots reports a CA-file error and the
// probe answers false.
TEST_F(ProbeClientTest, TlsIsVerifiedAgainstTheExtraRoots) {
  TestCertificate cert;
  TestServer server(&cert);
  EXPECT_TRUE(ProbeClient({.ca_file = cert.pem_path}).Answers(ctx_, server.Url("/204")));
  EXPECT_EQ(server.Requests("/204"), 1);
  // Without the extra roots the certificate is unknown, and the probe fails.
  EXPECT_FALSE(ProbeClient({.ca_file = ""}).Answers(ctx_, server.Url("/204")));
  EXPECT_EQ(server.Requests("/204"), 1);
  EXPECT_FALSE(
      ProbeClient({.ca_file = "/nonexistent/roots.pem"}).Answers(ctx_, server.Url("/204")));
}

}  // namespace
}  // namespace zivo::engine
