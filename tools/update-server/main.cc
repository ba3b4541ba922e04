// update-server: a stand-in for the operator's update hosting, for tests and the demo.
//
// It signs an update manifest for one installer file and serves that file over HTTPS (and plain
// HTTP) on loopback, with paths that misbehave on purpose:
//   /file           the file                      /file.p7s   <file>.p7s when there is one
//   /404            404 Not Found                 /long       the file and one byte more
//   /changed        the file with its last byte changed
//   /redirect-http  a redirect to the file over plain HTTP
//   /redirect-https a redirect to /file over HTTPS
//   /stall          headers, then no body until the server stops
//
//   update-server --cert PEM --key PEM --file FILE --sign-key PEM --kid ID --build N
//                 --version TEXT [--abi windows-x64] [--expires UNIX] [--url PATH|URL]...
//
// Each --url is a path above (made absolute on the HTTPS address) or a whole URL, in manifest
// order; the default is /file. Once both servers listen it prints, one per line,
//   https https://127.0.0.1:PORT
//   http http://127.0.0.1:PORT
//   bundle {"kid":...}
// and serves until SIGTERM or SIGINT.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tools/help/help.h"

namespace {

std::atomic<bool> g_stopping{false};

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "update-server: %s\n", why.c_str());
  std::exit(1);
}

constexpr std::string_view kUsage =
    "usage: update-server --cert PEM --key PEM --file FILE --sign-key PEM --kid ID --build N\n"
    "                     [--version V] [--abi ABI] [--expires UNIX-S] [--url URL]...\n";

// A mistake in the words: what was wrong, then the usage, on standard error with exit status 2.
[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "update-server: %s\n%.*s", why.c_str(), static_cast<int>(kUsage.size()),
               kUsage.data());
  std::exit(2);
}

constexpr std::string_view kFlags[] = {"--cert",  "--key",     "--file", "--sign-key", "--kid",
                                       "--build", "--version", "--abi",  "--expires",  "--url"};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    Die("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Ed25519 (RFC 8032, no pre-hash) over `message` with the PEM private key in `key_file`.
std::string Sign(const std::string& key_file, const std::string& message) {
  FILE* f = std::fopen(key_file.c_str(), "r");
  if (f == nullptr)
    Die("cannot read " + key_file);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key == nullptr)
    Die("not a PEM private key: " + key_file);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    Die("signing failed (is it an Ed25519 key?)");
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return sig;
}

struct Args {
  std::string cert, key, file, sign_key, kid, version, abi = "windows-x64";
  long long build = 0;
  long long expires = 0;
  std::vector<std::string> urls;
};

Args Parse(int argc, char** argv) {
  Args a;
  a.expires = static_cast<long long>(std::time(nullptr)) + 3600;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (std::find(std::begin(kFlags), std::end(kFlags), flag) == std::end(kFlags))
      Usage("unknown flag " + flag);
    if (i + 1 >= argc)
      Usage("missing value of " + flag);
    const std::string v = argv[++i];
    if (flag == "--cert")
      a.cert = v;
    else if (flag == "--key")
      a.key = v;
    else if (flag == "--file")
      a.file = v;
    else if (flag == "--sign-key")
      a.sign_key = v;
    else if (flag == "--kid")
      a.kid = v;
    else if (flag == "--build")
      a.build = std::stoll(v);
    else if (flag == "--version")
      a.version = v;
    else if (flag == "--abi")
      a.abi = v;
    else if (flag == "--expires")
      a.expires = std::stoll(v);
    else if (flag == "--url")
      a.urls.push_back(v);
  }
  if (a.cert.empty() || a.key.empty() || a.file.empty() || a.sign_key.empty() || a.kid.empty())
    Usage("--cert, --key, --file, --sign-key and --kid are required");
  if (a.urls.empty())
    a.urls.push_back("/file");
  return a;
}

void Routes(httplib::Server& s, const std::string& body, const std::string& signature,
            const int& http_port, const int& https_port) {
  s.Get("/file", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(body, "application/octet-stream");
  });
  s.Get("/file.p7s", [&](const httplib::Request&, httplib::Response& r) {
    if (signature.empty()) {
      r.status = 404;
      return;
    }
    r.set_content(signature, "application/pkcs7-signature");
  });
  s.Get("/404", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
  s.Get("/long", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(body + "!", "application/octet-stream");
  });
  s.Get("/changed", [&](const httplib::Request&, httplib::Response& r) {
    std::string changed = body;
    if (!changed.empty())
      changed.back() = static_cast<char>(changed.back() ^ 0x01);
    r.set_content(changed, "application/octet-stream");
  });
  s.Get("/redirect-http", [&](const httplib::Request&, httplib::Response& r) {
    r.set_redirect("http://127.0.0.1:" + std::to_string(http_port) + "/file");
  });
  s.Get("/redirect-https", [&](const httplib::Request&, httplib::Response& r) {
    r.set_redirect("https://127.0.0.1:" + std::to_string(https_port) + "/file");
  });
  s.Get("/stall", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content_provider(body.size(), "application/octet-stream",
                           [](size_t, size_t, httplib::DataSink&) {
                             while (!g_stopping)
                               std::this_thread::sleep_for(std::chrono::milliseconds(10));
                             return false;
                           });
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (zivo::tools::AnswerHelp(argc, argv, kUsage))
    return 0;
  const Args a = Parse(argc, argv);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts: only sigwait takes them

  const std::string body = Slurp(a.file);
  std::string signature;
  if (std::ifstream(a.file + ".p7s"))
    signature = Slurp(a.file + ".p7s");

  httplib::SSLServer tls(a.cert.c_str(), a.key.c_str());
  httplib::Server plain;
  if (!tls.is_valid())
    Die("bad certificate or key");
  int https_port = 0;
  int http_port = 0;
  Routes(tls, body, signature, http_port, https_port);
  Routes(plain, body, signature, http_port, https_port);
  https_port = tls.bind_to_any_port("127.0.0.1");
  http_port = plain.bind_to_any_port("127.0.0.1");
  if (https_port <= 0 || http_port <= 0)
    Die("cannot listen on 127.0.0.1");
  std::thread t1([&] { tls.listen_after_bind(); });
  std::thread t2([&] { plain.listen_after_bind(); });
  // stop() does nothing to a server whose loop has not started yet, so a SIGTERM that came early
  // would leave a thread listening for ever: only say "ready" once both loops run.
  while (!tls.is_running() || !plain.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::string https = "https://127.0.0.1:" + std::to_string(https_port);
  nlohmann::json urls = nlohmann::json::array();
  for (const auto& u : a.urls)
    urls.push_back(u.starts_with("/") ? https + u : u);
  const nlohmann::json payload = {{"v", 1},
                                  {"kind", "app"},
                                  {"expires_at", a.expires},
                                  {"app",
                                   {{"abis",
                                     {{a.abi,
                                       {{"sha256", Sha256Hex(body)},
                                        {"size", body.size()},
                                        {"urls", urls},
                                        {"build", a.build},
                                        {"version", a.version},
                                        {"type", "exe"}}}}}}}};
  const std::string payload_text = payload.dump();
  const nlohmann::json bundle = {{"kid", a.kid},
                                 {"payload", Base64(payload_text)},
                                 {"sig", Base64(Sign(a.sign_key, payload_text))}};
  std::printf("https %s\nhttp http://127.0.0.1:%d\nbundle %s\n", https.c_str(), http_port,
              bundle.dump().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  g_stopping = true;
  tls.stop();
  plain.stop();
  t1.join();
  t2.join();
  return 0;
}
