/*
 * Fetches update files over HTTP(S) with libcurl into a local file. Get sets up one easy handle
 * and a Transfer whose three callbacks share its state: OnHeader records each response's status
 * and when its headers end, OnBody writes only a 200 body to a file opened on the first byte while
 * counting it against the limit and hashing it, and OnProgress stops the transfer on cancellation
 * or a header time-out. After curl returns, Get picks which error to report, then compares size
 * and SHA-256 with the signed entry. Download tries an entry's URLs in turn; FetchSignature
 * fetches a small detached signature with no hash.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <optional>

#include "base/crypto/crypto.h"
#include "service/updater/updater.h"

namespace zivo::updater {
namespace {

using base::Fail;
using base::Result;
using Steady = std::chrono::steady_clock;

// Lower-case hex, high nibble first, two characters per byte: byte 0xa7 gives "a7", and a 32-byte
// digest gives 64 characters, the form OpenManifest requires of the signed hash.
std::string HexOf(const base::Digest32& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Runs as curl's SSL_CTX callback: the certificates in `file` are loaded into the store curl set
// up for this connection; a load failure makes curl fail the transfer with
// CURLE_SSL_CACERT_BADFILE.
CURLcode AddRoots(CURL*, void* ssl_ctx, void* file) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_file(store, static_cast<const char*>(file)) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// One GET into a file, with the signed size as the limit and the hash taken as it is written.
struct Transfer {
  const base::Context* ctx;
  const HttpOptions* options;
  CURL* easy;
  const std::string* destination;
  int64_t limit;  // bytes the body may have
  mode_t mode;
  const std::function<void(int64_t)>* progress;

  // The base to which curl's pretransfer time is added to estimate when the first request went
  // out.
  Steady::time_point started = Steady::now();
  // The header time-out runs from the request to the end of the response's headers, and again
  // for the request a redirect makes.
  std::optional<Steady::time_point> asked;
  // Set at the end of a final (non-3xx, at least 200) header block; from then on OnProgress skips
  // the header time-out.
  bool headers_done = false;
  // Lets Get tell its own time-out from the other reasons curl reports as an aborted transfer.
  bool header_timed_out = false;
  // The status of the latest status line, so after a redirect it is the new response's.
  long status = 0;

  // Stays -1 until the first body byte of a 200 response, so a failed response never truncates an
  // existing destination.
  int fd = -1;
  int64_t total = 0;
  // Set only when Get has a signed entry to compare against.
  std::optional<base::Hasher> hash;
  // Get checks this first, since curl itself then reports only a write error.
  std::optional<base::Error> err;  // why the transfer was cut short by us

  ~Transfer() {
    if (fd >= 0)
      close(fd);
  }

  // O_NOFOLLOW refuses a link at the destination and O_TRUNC drops earlier content; a failure is
  // left in err for Get to return.
  bool OpenFile() {
    fd = open(destination->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      err = base::FromErrno("open " + *destination);
      return false;
    }
    // An existing file keeps its mode through O_CREAT.
    if (fchmod(fd, mode) != 0) {
      err = base::FromErrno("chmod " + *destination);
      return false;
    }
    return true;
  }

  // Called by curl once per header line, including the blank line ending each block; returning the
  // full length keeps the transfer going.
  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      const size_t sp = line.find(' ');
      // Takes the three characters after the first space: "HTTP/1.1 302 Found" gives 302 and
      // "HTTP/2 200" gives 200; a line without a space gives 0.
      t->status = sp == line.npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
      // A 3xx block restarts the header clock for the request the redirect makes; a 1xx block such
      // as 100 Continue changes nothing, and any other block ends the wait, errors included.
      if (t->status >= 300 && t->status < 400)
        t->asked = Steady::now();  // the redirect's request goes out next
      else if (t->status >= 200)
        t->headers_done = true;
    }
    return size * n;
  }

  // Any return other than `len` makes curl stop with CURLE_WRITE_ERROR.
  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t len = size * n;
    if (t->status != 200)
      return 0;  // the status is the error; the body is not wanted
    if (t->fd < 0 && !t->OpenFile())
      return 0;
    t->total += static_cast<int64_t>(len);
    // Checked before writing, so nothing past the limit reaches the disk: with limit 100, chunks
    // of 60 and 50 make total 110, the second is refused and the file holds 60 bytes.
    if (t->total > t->limit) {
      t->err = base::Error("longer than signed");
      return 0;
    }
    if (t->hash) {
      if (auto up = t->hash->Update({reinterpret_cast<const uint8_t*>(data), len}); !up) {
        t->err = up.error();
        return 0;
      }
    }
    // write may take part of the buffer; the loop writes the rest and retries on EINTR.
    for (size_t off = 0; off < len;) {
      const ssize_t w = write(t->fd, data + off, len - off);
      if (w < 0) {
        if (errno == EINTR)
          continue;
        t->err = base::FromErrno("write " + *t->destination);
        return 0;
      }
      off += static_cast<size_t>(w);
    }
    // An empty std::function is skipped; FetchSignature passes one.
    if (*t->progress)
      (*t->progress)(t->total);
    return len;
  }

  // Called about once a second even while nothing moves, so the context and the header time-out
  // are seen in time.
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero return makes curl abort the transfer.
    auto* t = static_cast<Transfer*>(self);
    if (t->ctx->Done())
      return 1;
    if (t->headers_done)
      return 0;
    // Until a redirect sets `asked`, the first request's send time is taken from curl's
    // pretransfer time, which stays 0 until the request goes out.
    if (!t->asked) {
      curl_off_t pre = 0;
      if (curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0)
        t->asked = t->started + std::chrono::microseconds(pre);
    }
    // With a 30 s header_timeout, the transfer is cut 30 s after the request if no final header
    // block has ended.
    if (t->asked && Steady::now() - *t->asked > t->options->header_timeout) {
      t->header_timed_out = true;
      return 1;
    }
    return 0;
  }
};

// GET `url` into `destination`: the body must be at most `limit` bytes. With `want` set, it must
// also be exactly the signed bytes.
Result<void> Get(const base::Context& ctx, const HttpOptions& options, const std::string& url,
                 const std::string& destination, int64_t limit, mode_t mode, const Entry* want,
                 const std::function<void(int64_t)>& progress) {
  // Runs curl's global set-up once per process, whichever thread reaches it first.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (ctx.Done())
    return Fail(*ctx.Err());

  // The handle is freed on every return path.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy)
    return Fail("curl_easy_init failed");
  CURL* e = easy.get();
  // Holds pointers to Get's arguments; used only while curl_easy_perform runs.
  Transfer t{.ctx = &ctx,
             .options = &options,
             .easy = e,
             .destination = &destination,
             .limit = limit,
             .mode = mode,
             .progress = &progress};
  if (want != nullptr)
    t.hash.emplace(ZIVO_TRY(base::Hasher::Sha256()));

  // Also set for redirects below, so an https URL cannot be redirected to plain http unless
  // allow_http is set.
  const char* protocols = options.allow_http ? "http,https" : "https";
  char errbuf[CURL_ERROR_SIZE] = {};
  // Each option is tried only while all before it succeeded; one failure gives the single error
  // below.
  bool ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  // An empty proxy turns every proxy off, the environment's included.
  ok = ok && curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK;
  // Only connecting has a curl time-out; waiting for headers is bounded in OnProgress, and the
  // whole transfer only through the context.
  ok = ok && curl_easy_setopt(
                 e, CURLOPT_CONNECTTIMEOUT_MS,
                 static_cast<long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(options.connect_timeout)
                         .count())) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_HEADERDATA, &t) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  // Without this curl never calls the transfer-info callback, and neither cancellation nor the
  // header time-out would be seen.
  ok = ok && curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024) == CURLE_OK;
  // Without a CA file curl keeps its default roots.
  if (!options.ca_file.empty()) {
    ok = ok && curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &AddRoots) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, options.ca_file.c_str()) == CURLE_OK;
  }
  if (!ok)
    return Fail("curl_easy_setopt failed");

  const CURLcode res = curl_easy_perform(e);
  // A callback's own error wins: a body over the limit reports "longer than signed", not curl's
  // write error.
  if (t.err)
    return Fail(*t.err);
  if (res != CURLE_OK) {
    if (ctx.Done())
      return Fail(*ctx.Err());
    if (t.header_timed_out)
      return Fail("timeout awaiting response headers");
    // OnBody refused a non-200 body, so the status is the real error, e.g. "http 404".
    if (res == CURLE_WRITE_ERROR && t.status != 200)
      return Fail("http {}", t.status);
    return Fail("{}", errbuf[0] != '\0' ? errbuf : curl_easy_strerror(res));
  }
  // Reached when no body byte arrived, e.g. a 404 with an empty body, since OnBody never ran to
  // refuse it.
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200)
    return Fail("http {}", status);
  // A 200 with an empty body still creates the file; with a signed entry the size check then
  // reports 0.
  if (t.fd < 0 && !t.OpenFile())
    return Fail(*t.err);  // an empty body
  // Taken out of Transfer so its destructor does not close it again; close is checked as it can
  // report a failed write.
  const int fd = std::exchange(t.fd, -1);
  if (close(fd) != 0)
    return Fail(base::FromErrno("close " + destination));
  if (want == nullptr)
    return {};
  // Size is compared before the hash, giving the plainer message.
  if (t.total != want->Size)
    return Fail("size {}, signed {}", t.total, want->Size);
  const std::string got = HexOf(ZIVO_TRY(t.hash->Final()));
  if (got != want->SHA256)
    return Fail("sha256 {}, signed {}", got, want->SHA256);
  return {};
}

}  // namespace

// Returns the first URL whose bytes matched the entry, so the caller can fetch the signature
// beside it. Each failed attempt removes its file, so the next starts empty and no unverified file
// is left; only the last error is returned, wrapped with its URL, and an entry with no URLs fails
// with "no url". Mode 0700 leaves the installer executable by its owner.
Result<std::string> Download(const base::Context& ctx, const HttpOptions& client,
                             const std::string& destination,
                             const std::function<void(int64_t)>& progress, const Entry& entry) {
  std::optional<base::Error> last;
  for (const auto& url : entry.URLs) {
    if (ctx.Done())
      return Fail(*ctx.Err());
    auto got = Get(ctx, client, url, destination, entry.Size, 0700, &entry, progress);
    if (got)
      return url;
    unlink(destination.c_str());
    // The cause keeps the original error, so callers can still test it with Is.
    last = base::Error::WithCause(fmt::format("download failed: {}: {}", url, got.error()),
                                  got.error());
  }
  if (!last)
    return Fail("download failed: no url");
  return Fail(*last);
}

namespace internal {

Result<void> FetchSignature(const base::Context& ctx, const HttpOptions& client,
                            const std::string& url, const std::string& destination) {
  // A detached signature is a few kilobytes; the limit only bounds what a server can make us
  // store.
  constexpr int64_t kMaxSignature = 1 << 20;
  // Mode 0600, and no signed entry, so only the size limit is checked.
  auto got = Get(ctx, client, url, destination, kMaxSignature, 0600, nullptr, {});
  if (!got)
    unlink(destination.c_str());
  return got;
}

}  // namespace internal

}  // namespace zivo::updater
