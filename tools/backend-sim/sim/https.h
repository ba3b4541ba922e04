// The simulator's TLS core: a certificate authority made in memory at each start, the leaves it
// issues, and an HTTPS server on one loopback address that hands every request to a handler or
// plays a fault instead. Other packages' tests use it directly to stand in for any HTTPS peer.
//
// Faults ("modes"), as texts:
//   refuse       nothing listens: connects are refused
//   blackhole    the listen backlog is kept full, so connects never complete
//   reset        every connection is accepted and reset at once, before TLS
//   wrongCert    TLS with a leaf for "wrong.zivo.test" only
//   NNN          every answer has status NNN (200 to 599) and the body {}, or
//                {"error":"rate limited"} for 429
//   slowHead     the answer's head is held back (Options::slow, or until the server stops)
//   stalledBody  the head and half the body are sent, then nothing until `slow` passes
//   html         status 200 with an HTML page
//   notObject    status 200 with a JSON body that is not an object
// The first four act on connections and apply to a whole server; the others act on one answer
// and may also be chosen by a handler for a single path (ApplyMode).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace zivo::tools::sim {

// A certificate and its private key, held in memory only.
class Leaf {
 public:
  struct Impl;
  explicit Leaf(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// A P-256 authority made fresh by Create(): its key never leaves the process.
class Authority {
 public:
  static base::Result<Authority> Create();

  // The authority's certificate as PEM: what a client adds to its trust.
  const std::string& CaPem() const { return ca_pem_; }
  // A P-256 leaf valid from an hour ago for 30 days, for serverAuth, whose subjectAltNames are
  // `names`: IP literals become IP entries, the rest DNS entries. The first name is the subject's
  // common name.
  base::Result<Leaf> Issue(const std::vector<std::string>& names) const;

  Authority(Authority&&) noexcept;
  Authority& operator=(Authority&&) noexcept;
  ~Authority();

 private:
  struct Impl;
  Authority(std::unique_ptr<Impl> impl, std::string ca_pem);
  std::unique_ptr<Impl> impl_;
  std::string ca_pem_;
};

// One request as the handler sees it. Header names are in lower case.
struct Request {
  std::string method;
  std::string path;   // without the query
  std::string query;  // without "?", as sent
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> params;  // the query, decoded
  std::string body;

  std::string Header(std::string_view name) const;  // "" when absent
};

struct Response {
  int status = 200;
  std::string body = "{}";
  std::string contentType = "application/json";
  std::string note;  // the log line's last word(s), "" for none
  // kPaced: `size` bytes of filler in place of the body, each piece sent once `pace` (given the
  // piece's length, it tells how long to wait first) allows. kStalledHead: the head, declaring
  // `size` bytes (the body's length when 0), then silence until `slow` passes. kCut: the same
  // head, then the connection ends before any byte of the body.
  enum class Delivery {
    kWhole,
    kSlowHead,
    kStalledBody,
    kPaced,
    kStalledHead,
    kCut
  } delivery = Delivery::kWhole;
  std::int64_t size = 0;
  std::function<std::chrono::nanoseconds(std::size_t bytes)> pace;
};

// Whether `mode` is one of the faults above; `per_answer` admits only those that act on one
// answer.
bool IsMode(std::string_view mode, bool per_answer = false);
// Plays a per-answer mode on `response`; "" leaves it alone. The note becomes the mode's name (in
// lower case for "html"; the status for a status mode is the line's own).
void ApplyMode(std::string_view mode, Response& response);

class HttpsServer {
 public:
  struct Options {
    std::string role;                // first word of the log lines: "v1", "account", "doh"
    std::string host;                // an IPv4 literal
    int port = 0;                    // 0 takes any free port (see Port())
    std::vector<std::string> names;  // the leaf's subjectAltNames besides `host`
    std::string fault;               // one of the modes above, "" for none
    std::chrono::milliseconds slow{30000};
  };
  using Handler = std::function<Response(const Request&)>;
  using OnLine = std::function<void(const std::string& line)>;

  // Listens (unless the fault is "refuse") and serves on threads of its own until destroyed.
  // `handler` and `on_line` run on those threads, several at once; `on_line` gets
  // "<role> <host> <METHOD> <path> <status>[ <note>]" for each answer, and "<role> <host> reset"
  // for each connection the reset fault ends.
  static base::Result<std::unique_ptr<HttpsServer>> Start(const Authority& authority,
                                                          Options options, Handler handler,
                                                          OnLine on_line);
  ~HttpsServer();

  int Port() const;
  // "https://<host>:<port>".
  std::string Origin() const;

 private:
  struct Impl;
  explicit HttpsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zivo::tools::sim
