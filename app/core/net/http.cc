/*
 * Runs HTTP and HTTPS requests through libcurl's multi-socket interface, turning curl's socket
 * requests into watches on the zivo_io table and its timer requests into a loop Timer. fetch and
 * stream each make an HttpTransfer and hand it to Run, which checks the URL and headers and picks
 * one address: the request's own, a literal host, or the resolver's first answer. Core::Start then
 * sets up an easy handle pinned to that address with CONNECT_TO and adds it to Core's multi handle
 * and its `transfers` map. curl's callbacks fill the transfer's status, headers and body, and
 * either Reap or a phase timer calls Finish, which removes the handle and sets `done` for the
 * waiting Run. Each transfer has one phase timer, armed in turn for connect in Start, for the head
 * in OnPrereq and for the body at the first header line.
 */
#include "app/core/net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "base/setting/setting.h"

namespace zivo::app {

using base::IpAddr;

namespace {

// Header names are stored lowered so that lookups ignore case, e.g. "X-Seen" becomes "x-seen".
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Spaces and tabs go from both ends, while CR and LF go only from the end, because curl hands each
// header line over with its "\r\n".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Truncates to whole milliseconds with a floor of 1, e.g. 300µs gives 0 ms and so 1, since curl
// reads a connect time-out of 0 as its own default rather than as none.
long Millis(std::chrono::nanoseconds d) {
  return static_cast<long>(
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

struct UrlParts {
  std::string host;  // as the URL has it; an IPv6 literal in brackets
  long port = 0;
};

base::Result<UrlParts> ParseUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return base::Fail("not a URL");
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  UrlParts parts;
  const bool ok = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                  curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                  curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  // The scheme is copied before curl_free releases it below.
  const std::string s = scheme ? scheme : "";
  if (ok) {
    parts.host = host;
    parts.port = std::strtol(port, nullptr, 10);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  // Every string is freed before either return; curl_free accepts the null ones left by a failed
  // get.
  if (!ok)
    return base::Fail("not a URL");
  if (s != "http" && s != "https")
    return base::Fail("not an http or https URL");
  return parts;
}

// Strips the brackets of an IPv6 literal, e.g. "[::1]" becomes "::1"; a host name gives nullopt,
// which sends Run to the resolver.
std::optional<IpAddr> HostLiteral(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (auto a = IpAddr::Parse(host))
    return *a;
  return std::nullopt;
}

// A name or value with CR or LF would start a new header line of its own, so Run refuses it, e.g.
// "1\r\nX-B: 2".
bool Clean(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos;
}

// The extra roots, added to the store curl made from the system's.
struct Trust {
  std::vector<std::string> pems;
  std::string file;
};

// Runs as CURLOPT_SSL_CTX_FUNCTION on each new TLS context and adds every certificate in every PEM
// text, since one text may hold several, and then the file's. An empty file name is skipped; a
// file that fails to load fails the transfer with CURLE_SSL_CACERT_BADFILE.
CURLcode AddRoots(CURL*, void* ssl_ctx, void* userp) {
  const auto* trust = static_cast<const Trust*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const std::string& pem : trust->pems) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    // Reading stops at the first block that does not parse, or at the end of the text; a buffer
    // that could not be made adds nothing.
    while (X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
      X509_STORE_add_cert(store, cert);  // a root already present is not an error worth failing
      // The store keeps its own reference, so this one is released either way.
      X509_free(cert);
    }
  }
  if (!trust->file.empty() && X509_STORE_load_file(store, trust->file.c_str()) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

// State of one request, shared by Run's coroutine (strongly), curl's callbacks (through a raw
// pointer) and the phase timer (weakly); the destructor frees only what Finish did not.
struct HttpTransfer : std::enable_shared_from_this<HttpTransfer> {
  ~HttpTransfer() {
    if (easy)
      curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
    curl_slist_free_all(connect_to);
  }

  HttpClient::Core* core = nullptr;  // while the handle is in its multi
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  std::string url;
  std::string method;
  std::optional<std::string> body_out;
  HttpLimits limits;
  std::size_t max_body = kMaxHttpBody;
  bool collect = true;  // fetch: keep the body; stream: hand it on
  HttpClient::OnHead on_head;
  HttpClient::OnData on_data;

  // Set at the blank line that ends the final head; 1xx heads leave it alone.
  int status = 0;
  bool head_started = false;
  bool stopped = false;  // the streaming caller had enough
  std::map<std::string, std::string> headers;
  std::string body;
  std::optional<base::Error> failure;  // ours, which outranks curl's code
  // Handed to curl as CURLOPT_ERRORBUFFER; Reap prefers its text to curl_easy_strerror when it is
  // not empty.
  char error_text[CURL_ERROR_SIZE] = {};
  Timer phase;
  Future<base::Result<int>> done;
};

// Owns the multi handle, the socket watches and the transfers that are running; the client's core_
// is its lasting owner, and other holders keep weak pointers and lock them only briefly.
struct HttpClient::Core : std::enable_shared_from_this<HttpClient::Core> {
  ~Core() {
    // Copied first because Finish erases from `transfers`, which the loop would otherwise walk
    // while it shrinks.
    std::vector<std::shared_ptr<HttpTransfer>> left;
    for (auto& [easy, t] : transfers)
      left.push_back(t);
    for (auto& t : left)
      Finish(t, base::Fail("cancelled"));
    for (auto& [fd, w] : watches) {
      if (w.read)
        io->unwatch(io->context, w.read);
      if (w.write)
        io->unwatch(io->context, w.write);
    }
    curl_multi_cleanup(multi);
  }

  // The io table's handles for one socket, one per direction; 0 means no watch.
  struct Watch {
    std::uint64_t read = 0;
    std::uint64_t write = 0;
  };
  // Context of one io watch, deleted by the watch's free callback; its weak core makes a watch
  // firing after Core is gone do nothing.
  struct Ready {
    std::weak_ptr<Core> core;
    curl_socket_t fd;
    int select;
  };

  const zivo_io* io = nullptr;
  Resolver* resolver = nullptr;
  Trust trust;
  CURLM* multi = nullptr;
  Lifetime lifetime;
  Timer timer{lifetime.token()};
  std::map<curl_socket_t, Watch> watches;
  std::map<CURL*, std::shared_ptr<HttpTransfer>> transfers;

  // Lets curl act on a ready socket or on its time-out, then collects whatever that finished.
  void Act(curl_socket_t fd, int select) {
    int running = 0;
    curl_multi_socket_action(multi, fd, select, &running);
    Reap();
  }

  // A transfer's own failure comes first, e.g. the body limit, where OnBody's 0 makes curl report
  // a write error but the text is "body: over 99 bytes". Next, curl's success or a caller's stop
  // both give the status, and last comes curl's error.
  void Reap() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE)
        continue;
      auto it = transfers.find(msg->easy_handle);
      // A handle that a timer or a cancel already finished is out of the map, and its message is
      // skipped.
      if (it == transfers.end())
        continue;
      std::shared_ptr<HttpTransfer> t = it->second;
      const CURLcode code = msg->data.result;
      if (t->failure)
        Finish(t, base::Fail(*t->failure));
      else if (code == CURLE_OK || t->stopped)
        Finish(t, t->status);
      else
        Finish(t, base::Fail("{}", t->error_text[0] ? t->error_text : curl_easy_strerror(code)));
    }
  }

  // Removes the handle: an expiry or a cancel closes its connection at once.
  void Finish(const std::shared_ptr<HttpTransfer>& t, base::Result<int> result) {
    // Cancelling the phase first keeps a passed limit from firing for a transfer that has ended.
    t->phase.Cancel();
    if (t->easy) {
      curl_multi_remove_handle(multi, t->easy);
      transfers.erase(t->easy);
      // Nulling `easy` keeps ~HttpTransfer from cleaning it a second time and lets a later Finish
      // skip this block.
      curl_easy_cleanup(std::exchange(t->easy, nullptr));
      t->core = nullptr;
    }
    // The result is set only after the handle is out of the multi and freed.
    t->done.Set(std::move(result));
  }

  // Our limit of a phase: the transfer fails with `what` when it passes.
  void Arm(const std::shared_ptr<HttpTransfer>& t, std::chrono::nanoseconds limit,
           std::string what) {
    // Weak pointers keep the timer from holding the core or the transfer alive; the IsSet check
    // makes a limit that passes after the end do nothing.
    std::weak_ptr<Core> weak = weak_from_this();
    std::weak_ptr<HttpTransfer> wt = t;
    t->phase.Start(limit, [weak, wt, what = std::move(what)] {
      auto core = weak.lock();
      auto transfer = wt.lock();
      if (core && transfer && !transfer->done.IsSet())
        core->Finish(transfer, base::Fail("{}", what));
    });
  }

  // With `want` false, drops the watch and zeroes its handle. With `want` true, adds a watch only
  // when there is none, so curl repeating the same mode makes no duplicate.
  void SetWatch(curl_socket_t fd, zivo_io_event event, std::uint64_t& handle, bool want) {
    if (!want) {
      if (handle)
        io->unwatch(io->context, std::exchange(handle, 0));
      return;
    }
    if (handle)
      return;
    auto* ready =
        new Ready{weak_from_this(), fd, event == ZIVO_IO_READ ? CURL_CSELECT_IN : CURL_CSELECT_OUT};
    handle = io->watch(
        io->context, fd, event,
        [](void* p) {
          auto* r = static_cast<Ready*>(p);
          if (auto core = r->core.lock())
            core->Act(r->fd, r->select);
        },
        ready, [](void* p) { delete static_cast<Ready*>(p); });
  }

  // curl's socket callback: on REMOVE both watches and the map entry go; otherwise each direction
  // is set to match `what`, e.g. POLL_OUT after POLL_IN drops the read watch and adds the write
  // one.
  static int OnSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* core = static_cast<Core*>(userp);
    if (what == CURL_POLL_REMOVE) {
      auto it = core->watches.find(fd);
      if (it != core->watches.end()) {
        core->SetWatch(fd, ZIVO_IO_READ, it->second.read, false);
        core->SetWatch(fd, ZIVO_IO_WRITE, it->second.write, false);
        core->watches.erase(it);
      }
      return 0;
    }
    Watch& w = core->watches[fd];
    core->SetWatch(fd, ZIVO_IO_READ, w.read, what == CURL_POLL_IN || what == CURL_POLL_INOUT);
    core->SetWatch(fd, ZIVO_IO_WRITE, w.write, what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
    return 0;
  }

  // A negative time-out means curl wants no timer; 0 ms means act at the loop's next turn.
  static int OnTimer(CURLM*, long timeout_ms, void* userp) {
    auto* core = static_cast<Core*>(userp);
    if (timeout_ms < 0) {
      core->timer.Cancel();
      return 0;
    }
    // Never acted on inside curl's call: the timer runs as a task of the loop.
    std::weak_ptr<Core> weak = core->weak_from_this();
    core->timer.Start(std::chrono::milliseconds(timeout_ms), [weak] {
      if (auto c = weak.lock())
        c->Act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // The request is on the wire from here: the head's limit starts.
  static int OnPrereq(void* userp, char*, char*, int, int) {
    auto* t = static_cast<HttpTransfer*>(userp);
    t->core->Arm(t->shared_from_this(), t->limits.head, "response head: timed out");
    return CURL_PREREQFUNC_OK;
  }

  // curl passes every head line, the status line and the closing blank line included. The first
  // line of the first head arms the body limit, and only once. A blank line ends a head: 1xx heads
  // such as 100 Continue are passed over. For the final head, the status is stored and on_head is
  // asked; its false makes this return 0, so curl aborts and Reap counts the stop as a success.
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<HttpTransfer*>(userp);
    const std::size_t len = size * n;
    const std::string_view line(data, len);
    if (!t->head_started) {
      t->head_started = true;
      t->core->Arm(t->shared_from_this(), t->limits.body, "body: timed out");
    }
    if (line.starts_with("HTTP/")) {
      t->headers.clear();  // a new head: an interim answer's lines go
      return len;
    }
    if (Trim(line).empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200)
        return len;
      t->status = static_cast<int>(code);
      if (t->on_head && !t->on_head(t->status, t->headers)) {
        t->stopped = true;
        return 0;
      }
      return len;
    }
    // Lines without a colon are ignored; a repeated name keeps its last value.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
      t->headers[Lower(Trim(line.substr(0, colon)))] = std::string(Trim(line.substr(colon + 1)));
    return len;
  }

  // When streaming, pieces go to on_data with no size cap. When collecting, the sum is checked
  // before appending: with max_body 100, a 100-byte body passes, and with 99 it fails, since only
  // going over counts.
  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<HttpTransfer*>(userp);
    const std::size_t len = size * n;
    if (!t->collect) {
      if (t->on_data && !t->on_data(std::string_view(data, len))) {
        t->stopped = true;
        return 0;
      }
      return len;
    }
    if (t->body.size() + len > t->max_body) {
      t->failure = base::Errorf("body: over {} bytes", t->max_body);
      return 0;
    }
    t->body.append(data, len);
    return len;
  }

  // An address that AllowedAddress refuses fails the request before any curl state is made.
  base::Result<void> Start(const std::shared_ptr<HttpTransfer>& t, const IpAddr& address,
                           const UrlParts& url, const std::map<std::string, std::string>& headers) {
    ZIVO_TRY(AllowedAddress(address, "connect"));
    CURL* e = curl_easy_init();
    if (!e)
      return base::Fail("curl_easy_init failed");
    t->easy = e;
    t->core = this;
    HttpTransfer* link = t.get();  // the callbacks run only while `transfers` holds it

    const std::string ip = address.Is4() ? address.ToString() : "[" + address.ToString() + "]";
    t->connect_to = curl_slist_append(
        nullptr, fmt::format("{}:{}:{}:{}", url.host, url.port, ip, url.port).c_str());
    // An empty "Expect:" keeps curl from sending Expect: 100-continue and waiting on it before a
    // body.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    for (const auto& [name, value] : headers) {
      t->header_list =
          curl_slist_append(t->header_list, fmt::format("{}: {}", name, value).c_str());
    }

    bool ok = curl_easy_setopt(e, CURLOPT_URL, t->url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    // Together with FORBID_REUSE, each request opens its own connection and closes it after.
    ok = ok && curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
    // An empty proxy turns every proxy off, the environment's included.
    ok = ok && curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK;
    // Redirects are not followed; a 3xx comes back as the answer itself.
    ok = ok && curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to) == CURLE_OK;
    ok =
        ok && curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(t->limits.connect)) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, AddRoots) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &trust) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_PREREQDATA, link) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_HEADERDATA, link) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_WRITEDATA, link) == CURLE_OK;
    // curl does not copy POSTFIELDS, so the data must stay in body_out, which the transfer holds
    // for its whole life; the explicit size lets a body hold zero bytes.
    if (t->body_out) {
      ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body_out->data()) == CURLE_OK;
      ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                  static_cast<curl_off_t>(t->body_out->size())) == CURLE_OK;
    }
    // A GET without a body uses HTTPGET; a POST with a body is POST through POSTFIELDS alone;
    // every other pairing, e.g. PUT, or a POST with no body, is sent through CUSTOMREQUEST.
    if (t->method == "GET" && !t->body_out)
      ok = ok && curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    else if (t->method != "POST" || !t->body_out)
      ok = ok && curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str()) == CURLE_OK;
    // On these failures the handle is not in the multi yet; ~HttpTransfer frees it through
    // t->easy.
    if (!ok)
      return base::Fail("curl_easy_setopt failed");
    if (curl_multi_add_handle(multi, e) != CURLM_OK)
      return base::Fail("curl_multi_add_handle failed");
    // The map entry is what keeps the transfer alive while curl runs it, and what Reap and ~Core
    // look up.
    transfers.emplace(e, t);
    // Our connect limit runs beside curl's CONNECTTIMEOUT.
    Arm(t, t->limits.connect, "connect: timed out");
    return {};
  }
};

std::string HttpOptions::DefaultCaFile() {
  // Read once per process; a later change to the setting is not seen.
  static const std::string path = [] { return base::Setting("ZIVO_CA_FILE").value_or(""); }();
  return path;
}

base::Result<std::unique_ptr<HttpClient>> HttpClient::Create(const zivo_io* io, Resolver& resolver,
                                                             HttpOptions options) {
  static std::once_flag once;
  // curl's global state is set up once for every client made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto core = std::make_shared<Core>();
  core->io = io;
  core->resolver = &resolver;
  core->trust = Trust{std::move(options.extraRoots), std::move(options.caFile)};
  core->multi = curl_multi_init();
  if (!core->multi)
    return base::Fail("curl_multi_init failed");
  // The callbacks get a raw Core pointer; since Core owns and cleans up the multi, they run only
  // while it lives.
  curl_multi_setopt(core->multi, CURLMOPT_SOCKETFUNCTION, Core::OnSocket);
  curl_multi_setopt(core->multi, CURLMOPT_SOCKETDATA, core.get());
  curl_multi_setopt(core->multi, CURLMOPT_TIMERFUNCTION, Core::OnTimer);
  curl_multi_setopt(core->multi, CURLMOPT_TIMERDATA, core.get());
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(core)));
}

HttpClient::HttpClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
HttpClient::~HttpClient() = default;

namespace {

// Resolves, starts and waits for one transfer.
Task<base::Result<int>> Run(std::weak_ptr<HttpClient::Core> weak, HttpRequest request,
                            std::shared_ptr<HttpTransfer> t) {
  auto url = ParseUrl(request.url);
  if (!url)
    co_return base::Fail(url.error());
  for (const auto& [name, value] : request.headers)
    if (name.empty() || !Clean(name) || !Clean(value) || name.find(':') != std::string::npos)
      co_return base::Fail("header {:?}: not a header", name);
  // The order is the caller's address, then a literal host, and only then the resolver.
  std::optional<IpAddr> address = request.address;
  if (!address)
    address = HostLiteral(url->host);
  if (!address) {
    auto core = weak.lock();
    if (!core)
      co_return base::Fail("cancelled");
    Resolver& resolver = *core->resolver;
    // Released before the wait, so the client can be destroyed while a name is resolved; the lock
    // after it then reports "cancelled".
    core.reset();
    const std::vector<IpAddr> found =
        co_await resolver.resolve(url->host, Family::any, request.limits.connect);
    if (found.empty())
      co_return base::Fail("resolve {}: no address", url->host);
    // Only the first address is tried; a failed connect there is the answer.
    address = found.front();
  }
  auto core = weak.lock();
  if (!core)
    co_return base::Fail("cancelled");
  // These fields are filled before Start, which reads url, method and body_out from the transfer.
  t->url = request.url;
  t->method = request.method;
  t->body_out = std::move(request.body);
  t->limits = request.limits;
  t->max_body = request.maxBody;
  auto started = core->Start(t, *address, *url, request.headers);
  if (!started)
    co_return base::Fail(started.error());
  // Released again so that destroying the client while this waits runs ~Core, which ends the
  // transfer with "cancelled".
  core.reset();
  co_return co_await t->done;
}

}  // namespace

Task<base::Result<HttpResponse>> HttpClient::fetch(HttpRequest request) {
  auto t = std::make_shared<HttpTransfer>();
  std::weak_ptr<Core> weak = core_;
  auto status = co_await Run(weak, std::move(request), t);
  if (!status)
    co_return base::Fail(status.error());
  // Headers and body are moved out of the transfer only after `done` is set, when curl no longer
  // writes to them.
  co_return HttpResponse{*status, std::move(t->headers), std::move(t->body)};
}

Task<base::Result<int>> HttpClient::stream(HttpRequest request, OnHead onHead, OnData onData) {
  auto t = std::make_shared<HttpTransfer>();
  // Turns OnBody to handing pieces on, so max_body is not checked.
  t->collect = false;
  t->on_head = std::move(onHead);
  t->on_data = std::move(onData);
  co_return co_await Run(core_, std::move(request), t);
}

// The status is stored by on_head and the stream's own result is ignored, so a head that came
// counts even when the body later times out, e.g. 200 then a stalled body gives true. No head
// leaves 0 and gives false, and 500 or more also gives false.
Task<bool> reachabilityGet(HttpClient& http, std::string url, HttpLimits limits) {
  HttpRequest request;
  request.url = std::move(url);
  request.limits = limits;
  // Shared because the lambda is moved into the transfer, while this frame reads the value after
  // the stream ends.
  auto status = std::make_shared<int>(0);
  HttpClient::OnHead head = [status](int code, const std::map<std::string, std::string>&) {
    *status = code;
    return true;
  };
  HttpClient::OnData data = [](std::string_view) { return true; };
  co_await http.stream(std::move(request), std::move(head), std::move(data));
  co_return *status > 0 && *status < 500;
}

}  // namespace zivo::app
