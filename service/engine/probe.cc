#include "service/engine/probe.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace zivo::engine {
namespace {

struct Transfer {
  CURL* easy = nullptr;
  bool stopped = false;  // we ended the transfer once the status was known
};

// The blank line that ends a final (not 1xx) header block: the answer is known, so the transfer
// stops here (as CURLE_WRITE_ERROR) and the body, however long or slow, is never waited for.
size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::string_view line(data, size * n);
  if (line != "\r\n" && line != "\n")
    return size * n;
  long status = 0;
  if (curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status < 200)
    return size * n;
  t->stopped = true;
  return 0;
}

// OnHeader stops the transfer first; should a body come all the same, it is not read.
size_t OnBody(char*, size_t, size_t, void* userp) {
  static_cast<Transfer*>(userp)->stopped = true;
  return 0;
}

CURLcode AddRoots(CURL*, void* ssl_ctx, void* userp) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_file(store, static_cast<const char*>(userp)) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

void InitHTTP() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const std::string& CAFile() {
  static const std::string path = [] {
    const char* v = std::getenv("ZIVO_CA_FILE");
    return std::string(v ? v : "");
  }();
  return path;
}

bool ProbeClient::Answers(const base::Context& ctx, const std::string& url) const {
  InitHTTP();
  if (ctx.Done())
    return false;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  if (!easy || !multi)
    return false;

  CURL* e = easy.get();
  Transfer t{.easy = e};
  bool ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(
                 e, CURLOPT_CONNECTTIMEOUT_MS,
                 static_cast<long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(options_.connect_timeout)
                         .count())) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
  // An empty proxy turns every proxy off, the environment's included.
  ok = ok && curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_HEADERDATA, &t) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  if (!options_.ca_file.empty()) {
    ok = ok && curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, AddRoots) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, options_.ca_file.c_str()) == CURLE_OK;
  }
  if (!ok || curl_multi_add_handle(multi.get(), e) != CURLM_OK)
    return false;

  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  {
    // Wakes the poll below at once when the caller cancels.
    base::DoneCallback wake = ctx.OnDone([m = multi.get()] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
        break;
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
          if (msg->msg == CURLMSG_DONE)
            result = msg->data.result;
        }
        break;
      }
      if (ctx.Done())
        break;
      // The poll also ends at curl's own next deadline (the connect time-out); the long limit
      // only bounds a wait that the wakeup above cuts short.
      if (curl_multi_poll(multi.get(), nullptr, 0, 60'000, nullptr) != CURLM_OK)
        break;
    }
    wake.Remove();
  }
  curl_multi_remove_handle(multi.get(), e);

  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.stopped))
    return false;
  long status = 0;
  if (curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
    return false;
  return status >= 200 && status <= 399;
}

bool HTTPAnswers(const base::Context& ctx, const std::string& url) {
  static const ProbeClient client;
  return client.Answers(ctx, url);
}

}  // namespace zivo::engine
