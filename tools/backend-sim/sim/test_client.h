// A small HTTPS client for the package's tests: one easy handle per request, trusting only the
// simulator's authority, no proxy.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <vector>

namespace zivo::tools::sim {

// The outcome of one Run: the curl result code, the HTTP status and the body bytes received.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;  // the head's status, also when the body then failed
  std::string body;
};

// One request's settings; Run builds a new easy handle from them, performs it and frees the handle
// and both header lists before it returns.
struct Fetch {
  std::string ca_pem;
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  std::string connect_to;  // "host:port:address:port", or ""
  long timeout_ms = 3000;

  Fetched Run() const {
    Fetched out;
    CURL* h = curl_easy_init();
    // CURL_BLOB_COPY makes curl keep its own copy of the PEM, and clearing CAPATH leaves this blob
    // as the only trust source.
    curl_blob ca{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // An empty proxy string also overrides any proxy set in the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    // Keeps curl from using signals to enforce the timeout, which matters in a threaded test
    // process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_slist* list = nullptr;
    for (const std::string& header : headers)
      list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_slist* to = nullptr;
    if (!connect_to.empty()) {
      to = curl_slist_append(to, connect_to.c_str());
      curl_easy_setopt(h, CURLOPT_CONNECT_TO, to);
    }
    if (body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* s) {
          static_cast<std::string*>(s)->append(p, n);
          return n;
        });
    out.code = curl_easy_perform(h);
    // Read even when perform failed, so a status that arrived before a body error is still
    // reported.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    curl_slist_free_all(list);
    curl_slist_free_all(to);
    curl_easy_cleanup(h);
    return out;
  }
};

}  // namespace zivo::tools::sim
