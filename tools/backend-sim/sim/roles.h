// The backend behind the HTTPS roles: its state (accounts, API key registrations, pending
// rebinds) and its answers. Internal to the package; no sockets or threads of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "tools/backend-sim/sim/https.h"
#include "tools/backend-sim/sim/sim.h"

namespace zivo::tools::sim::internal {

struct EnvelopeKey {
  std::string kid;
  base::Key32 seed;
  std::string publicKey;  // standard base64
};
base::Result<EnvelopeKey> MakeEnvelopeKey(std::string kid, const base::Key32& seed);

// Per-answer modes of https.h plus, on the v1 role, the bad envelopes.
bool IsPathMode(const Role& role, std::string_view mode);
// A resolver's answer modes, which the role plays itself rather than its server.
bool IsDohAnswerMode(std::string_view mode);

class Backend {
 public:
  struct Setup {
    std::string token;
    std::string netTag, country;
    bool boundElsewhere = false;
    std::string app;  // JSON text
    std::string realityId;
    std::string notice;                   // JSON text, "" for none
    std::function<std::int64_t()> clock;  // the v1 API's clock, offset included
    EnvelopeKey k1, k2;
    std::optional<EnvelopeKey> test;
  };
  explicit Backend(Setup setup) : setup_(std::move(setup)) {}

  // What the roles tell, known once every role listens.
  void SetListing(std::string server_list, std::vector<std::string> api_bases,
                  std::map<std::string, std::vector<std::string>> addresses);

  // Any thread; requests are answered one at a time.
  Response Serve(const Role& role, const Request& request);

 private:
  struct Account {
    std::string address, realityId, restoreCode;
  };

  Response AccountApi(const Request& request);
  Response V1(const Request& request, std::string_view variant);
  Response Doh(const Role& role, const Request& request);
  Response Register(const Request& request);
  base::Result<std::string> Envelope(std::string_view kind, std::string_view variant,
                                     bool with_tags);
  // The refusal of a signed request, or none when X-Sig holds for `key_base64` and X-Ts lies in
  // the clock window.
  std::optional<Response> CheckSigned(const Request& request, std::string_view key_base64,
                                      std::string_view extra);

  const Setup setup_;
  std::mutex mu_;
  std::string server_list_ = "[]";
  std::vector<std::string> api_bases_;
  std::map<std::string, std::vector<std::string>> addresses_;  // lower-case name -> hosts
  std::map<std::string, Account> accounts_;                    // device public key -> account
  int next_address_ = 0;                                       // 10.8.0.2 first
  std::map<std::string, std::string> bound_;                   // device public key -> API key
  std::map<std::string, base::Key32> rebinds_;  // device public key -> rebind private key
};

}  // namespace zivo::tools::sim::internal
