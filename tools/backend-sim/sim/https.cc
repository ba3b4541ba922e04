/*
 * Implements the simulator's HTTPS roles: an in-memory certificate authority that issues P-256
 * leaf certificates, and a server that turns each request into the simulator's Request, passes it
 * to a role handler, and delivers the Response in one of several ways. Start checks the fault and
 * the address. Listen then picks how the role listens: not at all for refuse, a blackhole or
 * resetting listener for those faults, or an httplib TLS server on a certificate for the host and
 * its extra names. The destructor sets stopping under mu to wake any held answer, stops and joins
 * the server, signals stop_fd for the reset thread, then closes owned sockets.
 */
#include "tools/backend-sim/sim/https.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/netaddr/netaddr.h"
#include "tools/backend-sim/sim/sockets.h"

namespace zivo::tools::sim {

// Owns one certificate and its key and frees both with the Impl. The OpenSSL free functions accept
// null, so an Impl that failed partway frees only what was set.
struct Leaf::Impl {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// The authority's own certificate and key, held like a leaf's.
struct Authority::Impl : Leaf::Impl {};

namespace {

constexpr std::string_view kHtml =
    "<!DOCTYPE html>\n<html><head><title>Access denied</title></head>"
    "<body><h1>Access denied</h1><p>This site is blocked.</p></body></html>\n";

// Takes the oldest queued OpenSSL error and clears the rest of the queue, so a later call does not
// report a stale error. An empty queue yields just the call name and "failed".
base::Error SslError(std::string_view call) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0)
    return base::Errorf("{}: failed", call);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return base::Errorf("{}: {}", call, text);
}

base::Result<EVP_PKEY*> NewKey() {
  // A fresh key on the P-256 curve for every certificate.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr)
    return base::Fail(SslError("EVP_EC_gen"));
  return key;
}

// A v3 certificate for `key`, signed by `issuer_key` as `issuer` (itself when null), valid from an
// hour ago (clocks of test peers drift a little) for two days.
base::Result<X509*> NewCertificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                                   EVP_PKEY* issuer_key,
                                   const std::vector<std::pair<int, std::string>>& extensions) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert)
    return base::Fail(SslError("X509_new"));
  // Version value 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1)
    return base::Fail(SslError("RAND_bytes"));
  // Clearing the top bit keeps the 128-bit serial positive when it is read as a signed ASN.1
  // INTEGER.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serial_set =
      bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  if (!serial_set)
    return base::Fail(SslError("BN_to_ASN1_INTEGER"));
  // Valid from one hour before now to 48 hours after now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
  if (X509_set_pubkey(cert.get(), key) != 1)
    return base::Fail(SslError("X509_set_pubkey"));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) != 1)
    return base::Fail(SslError("X509_NAME_add_entry_by_txt"));
  // Without an issuer, the certificate names itself as issuer and is self-signed. The signature
  // below then uses the subject's own key, which the caller passes as issuer_key.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells extensions such as the authority key identifier where the issuer's
  // certificate is; for a self-signed certificate that is the certificate itself.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr)
      return base::Fail(SslError("X509V3_EXT_conf_nid"));
    const int added = X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stores its own copy of the extension, so this one is freed whether or not
    // adding succeeded.
    X509_EXTENSION_free(ext);
    if (added != 1)
      return base::Fail(SslError("X509_add_ext"));
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0)
    return base::Fail(SslError("X509_sign"));
  // Ownership passes to the caller, who frees it with X509_free.
  return cert.release();
}

base::Result<std::string> Pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
    return base::Fail(SslError("PEM_write_bio_X509"));
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The BIO's memory is copied out before the BIO is freed at scope exit.
  return std::string(data, static_cast<size_t>(size));
}

// Accepts exactly three digits from 200 to 599. For example, 503 sets status 503, while 99, 1000
// and 20x are rejected. With a null status the function only classifies the mode.
bool IsStatus(std::string_view mode, int* status = nullptr) {
  int n = 0;
  const auto [end, ec] = std::from_chars(mode.data(), mode.data() + mode.size(), n);
  if (mode.size() != 3 || ec != std::errc() || end != mode.data() + mode.size() || n < 200 ||
      n > 599)
    return false;
  if (status != nullptr)
    *status = n;
  return true;
}

// These modes act on the connection rather than on an answer, so IsMode accepts them only for a
// whole server.
bool IsConnectionMode(std::string_view mode) {
  return mode == "refuse" || mode == "blackhole" || mode == "reset" || mode == "wrongCert";
}

}  // namespace

// --- Authority -----------------------------------------------------------------------------------

base::Result<Authority> Authority::Create() {
  // The authority signs its own certificate, so impl->key serves as both the subject key and the
  // issuer key.
  auto impl = std::make_unique<Impl>();
  impl->key = ZIVO_TRY(NewKey());
  impl->cert = ZIVO_TRY(NewCertificate(impl->key, "Zivo Simulator Authority", nullptr, impl->key,
                                       {{NID_basic_constraints, "critical,CA:TRUE"},
                                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                        {NID_subject_key_identifier, "hash"}}));
  std::string pem = ZIVO_TRY(Pem(impl->cert));
  return Authority(std::move(impl), std::move(pem));
}

base::Result<Leaf> Authority::Issue(const std::vector<std::string>& names) const {
  // An empty list is refused because the first name becomes the common name.
  if (names.empty())
    return base::Fail("a leaf needs a name");
  std::string alt;
  for (const std::string& name : names) {
    // The names go into an extension's configuration text, where a comma or colon would start
    // another entry.
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
    });
    if (!plain)
      return base::Fail("not a host name: {:?}", name);
    if (!alt.empty())
      alt += ',';
    alt += (base::IpAddr::Parse(name) ? "IP:" : "DNS:") + name;
  }
  auto leaf = std::make_shared<Leaf::Impl>();
  leaf->key = ZIVO_TRY(NewKey());
  // Signed by the authority's key with the authority named as issuer. keyid:always needs the
  // issuer's subject key identifier, which Create adds.
  leaf->cert = ZIVO_TRY(NewCertificate(leaf->key, names.front(), impl_->cert, impl_->key,
                                       {{NID_subject_alt_name, alt},
                                        {NID_ext_key_usage, "serverAuth"},
                                        {NID_basic_constraints, "CA:FALSE"},
                                        {NID_key_usage, "critical,digitalSignature"},
                                        {NID_authority_key_identifier, "keyid:always"}}));
  return Leaf(std::move(leaf));
}

Authority::Authority(std::unique_ptr<Impl> impl, std::string ca_pem)
    : impl_(std::move(impl)), ca_pem_(std::move(ca_pem)) {}
Authority::Authority(Authority&&) noexcept = default;
Authority& Authority::operator=(Authority&&) noexcept = default;
Authority::~Authority() = default;

// --- Requests, answers and modes -----------------------------------------------------------------

std::string Request::Header(std::string_view name) const {
  // The lookup is exact and Serve stores header names in lower case, so a name with capitals finds
  // nothing.
  const auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

bool IsMode(std::string_view mode, bool per_answer) {
  // A whole-server mode may also be a connection mode. A per-answer mode may only be a status or
  // one of the answer-shaping modes.
  if (!per_answer && IsConnectionMode(mode))
    return true;
  return IsStatus(mode) || mode == "slowHead" || mode == "stalledBody" || mode == "html" ||
         mode == "notObject";
}

void ApplyMode(std::string_view mode, Response& response) {
  int status = 0;
  if (IsStatus(mode, &status)) {
    // A status mode replaces the whole answer: 429 carries a rate-limit error body, and any other
    // status an empty JSON object.
    response =
        Response{.status = status, .body = status == 429 ? R"({"error":"rate limited"})" : "{}"};
  } else if (mode == "html") {
    response = Response{.body = std::string(kHtml), .contentType = "text/html", .note = "html"};
  } else if (mode == "notObject") {
    response = Response{.body = R"(["not an object"])", .note = "notObject"};
  } else if (mode == "slowHead") {
    // slowHead and stalledBody keep the handler's answer and change only how it is delivered.
    response.delivery = Response::Delivery::kSlowHead;
    response.note = "slowHead";
  } else if (mode == "stalledBody") {
    response.delivery = Response::Delivery::kStalledBody;
    response.note = "stalledBody";
  }
}

namespace {

// Bytes that no transfer encoding shrinks, the same for every paced answer.
std::string_view Filler() {
  // Built once on first use by an xorshift generator with a fixed seed, so every run and every
  // answer sends the same 16 KiB.
  static const std::string bytes = [] {
    std::string out(16 * 1024, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : out) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return out;
  }();
  return bytes;
}

}  // namespace

// --- The server ----------------------------------------------------------------------------------

struct HttpsServer::Impl {
  ~Impl() {
    {
      std::lock_guard lock(mu);
      // Set under the lock, so a Wait that checks the predicate cannot miss it between the check
      // and the sleep.
      stopping = true;
    }
    wake.notify_all();
    // Stops the accept loop, so listen_after_bind returns and the thread can be joined.
    if (server)
      server->stop();
    if (thread.joinable())
      thread.join();
    if (stop_fd >= 0) {
      // Writing one makes the eventfd readable, which Reset's poll takes as the stop.
      const std::uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
    }
    if (reset_thread.joinable())
      reset_thread.join();
    // Closed only after the reset thread has ended, because that thread polls the listener until
    // then.
    for (int fd : owned)
      ::close(fd);
    if (stop_fd >= 0)
      ::close(stop_fd);
  }

  // Holds a slow answer back until `slow` passes or the server stops.
  void WaitSlow() { Wait(options.slow); }
  // False when the server stops first.
  bool Wait(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu);
    // wait_for returns the predicate's value, which is true once stopping is set, so this returns
    // true only when the full wait passed without a stop.
    return !wake.wait_for(lock, d, [&] { return stopping; });
  }

  void Serve(const httplib::Request& in, httplib::Response& out) {
    Request req{.method = in.method, .path = in.path, .body = in.body};
    const auto q = in.target.find('?');
    // The raw query text is kept as sent, alongside the decoded params below.
    if (q != std::string::npos)
      req.query = in.target.substr(q + 1);
    for (const auto& [name, value] : in.headers) {
      // Header names are stored lower-cased, so lookups do not depend on how the client
      // capitalised them.
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      req.headers.emplace(std::move(lower), value);
    }
    for (const auto& [name, value] : in.params)
      req.params.emplace(name, value);

    Response res;
    // A fault of the whole server that replaces the answer keeps the role's state untouched.
    if (options.fault != "slowHead" && options.fault != "stalledBody" && !options.fault.empty())
      ApplyMode(options.fault, res);
    else
      res = handler(req);
    // The delivery faults run after the handler, so they keep its status and body and change only
    // how these are sent.
    if (options.fault == "slowHead" || options.fault == "stalledBody")
      ApplyMode(options.fault, res);

    on_line(fmt::format("{} {} {} {} {}{}{}", options.role, options.host, req.method, req.path,
                        res.status, res.note.empty() ? "" : " ", res.note));
    out.status = res.status;
    switch (res.delivery) {
      case Response::Delivery::kSlowHead:
        // Nothing is sent until the handler returns, so the headers are held back as well until
        // slow passes or the server stops.
        WaitSlow();
        out.set_content(res.body, res.contentType.c_str());
        break;
      case Response::Delivery::kStalledBody: {
        if (res.body.empty())
          res.body = "{}";  // something to hold back
        // Copied into the provider's capture, because res ends with this call while the provider
        // runs later.
        const std::string body = res.body;
        out.set_content_provider(body.size(), res.contentType.c_str(),
                                 [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                   // The first call sends half the body and the next call waits,
                                   // then returns false, ending the response short of its declared
                                   // length. For example, {} declares 2 bytes and sends 1.
                                   if (offset == 0)
                                     return sink.write(body.data(), body.size() / 2);
                                   WaitSlow();
                                   return false;
                                 });
        break;
      }
      case Response::Delivery::kWhole:
        out.set_content(res.body, res.contentType.c_str());
        break;
      case Response::Delivery::kPaced:
        out.set_content_provider(
            static_cast<std::size_t>(res.size), res.contentType.c_str(),
            [this, pace = res.pace](size_t, size_t length, httplib::DataSink& sink) {
              const std::string_view filler = Filler();
              const std::size_t n = std::min(length, filler.size());
              // Each call sends up to 16 KiB of filler after waiting pace(n) for those n bytes. A
              // stop during the wait ends the response short.
              if (pace && !Wait(pace(n)))
                return false;
              return sink.write(filler.data(), n);
            });
        break;
      case Response::Delivery::kStalledHead:
      case Response::Delivery::kCut: {
        const bool stall = res.delivery == Response::Delivery::kStalledHead;
        // Both modes declare a length but send no body bytes. The declared length is res.size when
        // positive, else the body length, with 1 for an empty body so something is always missing.
        // kStalledHead then holds and kCut ends at once.
        const std::size_t size = res.size > 0 ? static_cast<std::size_t>(res.size)
                                              : std::max<std::size_t>(res.body.size(), 1);
        out.set_content_provider(size, res.contentType.c_str(),
                                 [this, stall](size_t, size_t, httplib::DataSink&) {
                                   if (stall)
                                     WaitSlow();
                                   return false;
                                 });
        break;
      }
    }
  }

  // The reset fault: accept, then close with a zero linger, which sends RST instead of FIN.
  void Reset(int listener) {
    for (;;) {
      // Polls the eventfd together with the listener, so the destructor's write ends the thread
      // even while no client connects.
      pollfd fds[2] = {{stop_fd, POLLIN, 0}, {listener, POLLIN, 0}};
      ::poll(fds, 2, -1);
      // A stop takes precedence even when connections are also pending.
      if (fds[0].revents)
        return;
      for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
          break;
        const linger now{.l_onoff = 1, .l_linger = 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        ::close(fd);
        on_line(fmt::format("{} {} reset", options.role, options.host));
      }
    }
  }

  base::Result<void> Listen(const Authority& authority) {
    const std::string& fault = options.fault;
    // Nothing is bound, so a connection to the address is refused and port stays 0.
    if (fault == "refuse")
      return {};
    if (fault == "blackhole" || fault == "reset") {
      if (fault == "blackhole") {
        // Blackhole adds its sockets to owned; the first one is read back below for the port.
        ZIVO_TRY(internal::Blackhole(options.host, options.port, owned));
      } else {
        const int fd = ZIVO_TRY(internal::Bound(SOCK_STREAM, options.host, options.port));
        owned.push_back(fd);
        if (::listen(fd, 64) != 0)
          return base::Fail(base::FromErrno("listen"));
        // A nonblocking eventfd that the destructor writes to in order to wake Reset's poll.
        stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop_fd < 0)
          return base::Fail(base::FromErrno("eventfd"));
        reset_thread = std::thread([this, fd] { Reset(fd); });
      }
      sockaddr_in a{};
      socklen_t size = sizeof a;
      // Reads back the port actually bound, which differs from options.port when that was 0.
      getsockname(owned.front(), reinterpret_cast<sockaddr*>(&a), &size);
      port = ntohs(a.sin_port);
      return {};
    }
    std::vector<std::string> names;
    if (fault == "wrongCert") {
      // The certificate comes from the same authority but for a name the client does not ask for,
      // so the handshake meets a name mismatch.
      names = {"wrong.zivo.test"};
    } else {
      // The host address comes first, so it becomes the common name, followed by the role's extra
      // names.
      names = {options.host};
      names.insert(names.end(), options.names.begin(), options.names.end());
    }
    leaf = ZIVO_TRY(authority.Issue(names));
    // leaf is declared before server, so when members are destroyed the server goes first and the
    // certificate and key it uses go after it.
    server = std::make_unique<httplib::SSLServer>(leaf->impl().cert, leaf->impl().key);
    if (!server->is_valid())
      return base::Fail("{} {}: TLS set-up failed", options.role, options.host);
    // Each server handles at most eight requests at once on its own thread pool.
    server->new_task_queue = [] { return new httplib::ThreadPool(8); };
    // One request per connection, as the application's clients make them; it also spares a stop
    // from waiting out idle keep-alive connections.
    server->set_keep_alive_max_count(1);
    server->set_read_timeout(std::chrono::seconds(5));
    // SO_REUSEADDR lets a fixed port be bound again right after an earlier server on it has
    // closed.
    server->set_socket_options([](int fd) {
      const int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    const auto serve = [this](const httplib::Request& in, httplib::Response& out) {
      Serve(in, out);
    };
    // Every path of every listed method goes to Serve; the handler decides what a path means.
    server->Get(".*", serve);
    server->Post(".*", serve);
    server->Put(".*", serve);
    server->Delete(".*", serve);
    server->Patch(".*", serve);
    server->Options(".*", serve);
    // Port 0 binds any free port, which Port and Origin then report.
    if (options.port == 0) {
      port = server->bind_to_any_port(options.host);
      if (port < 0)
        return base::Fail("bind {}:0: no free port", options.host);
    } else if (!server->bind_to_port(options.host, options.port)) {
      return base::Fail("bind {}:{}: address in use or not local", options.host, options.port);
    } else {
      port = options.port;
    }
    thread = std::thread([this] {
      server->listen_after_bind();
      // Set whenever the loop ends, including when it ends at once because it could not start.
      ended = true;
    });
    // A stop before the loop runs would be lost; wait until it does.
    while (!server->is_running() && !ended)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // ended with the loop never seen running means listen_after_bind returned without serving.
    if (ended)
      return base::Fail("{} {}: the server did not start", options.role, options.host);
    return {};
  }

  Options options;
  Handler handler;
  OnLine on_line;
  std::optional<Leaf> leaf;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  std::atomic<bool> ended{false};
  int port = 0;
  std::vector<int> owned;
  int stop_fd = -1;
  std::thread reset_thread;
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;  // guarded by mu
};

base::Result<std::unique_ptr<HttpsServer>> HttpsServer::Start(const Authority& authority,
                                                              Options options, Handler handler,
                                                              OnLine on_line) {
  // An empty fault means normal serving. Any other fault must be a known mode, and it is checked
  // before anything binds.
  if (!options.fault.empty() && !IsMode(options.fault))
    return base::Fail("{} {}: unknown fault {:?}", options.role, options.host, options.fault);
  auto addr = base::IpAddr::Parse(options.host);
  // Only IPv4 hosts are accepted; Listen reads a bound port back as a sockaddr_in.
  if (!addr || !addr->Is4())
    return base::Fail("{} {:?}: not an IPv4 address", options.role, options.host);
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  impl->on_line = std::move(on_line);
  ZIVO_TRY(impl->Listen(authority));
  return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(impl)));
}

HttpsServer::HttpsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsServer::~HttpsServer() = default;

int HttpsServer::Port() const {
  // This is 0 for a refuse role, which binds nothing.
  return impl_->port;
}

std::string HttpsServer::Origin() const {
  return fmt::format("https://{}:{}", impl_->options.host, impl_->port);
}

}  // namespace zivo::tools::sim
