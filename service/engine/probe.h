// The default data-flow probe: does an HTTP(S) URL answer through the current network path?
//
// Every probe is one GET on a connection of its own, dialled directly (no proxy, whatever the
// environment says), with TLS verified against the system's roots and the extra PEM roots of
// ZIVO_CA_FILE. The answer is taken from the status line and headers; the body is never read.
#pragma once

#include <chrono>
#include <string>

#include "base/clock/clock.h"
#include "base/sync/context.h"

namespace zivo::engine {

using namespace std::chrono_literals;

// Initializes the HTTP library once. Call it at the start of main, before any other thread runs;
// later calls do nothing.
void InitHTTP();

// The setting ZIVO_CA_FILE, read once: a PEM file of roots that every HTTPS client of the service
// trusts beside the system's own; empty when unset.
const std::string& CAFile();

struct ProbeClientOptions {
  base::Duration connect_timeout = 4s;
  std::string ca_file = CAFile();  // empty: the system's roots alone
};

class ProbeClient {
 public:
  explicit ProbeClient(ProbeClientOptions options = {}) : options_(std::move(options)) {}

  // True when a GET of `url` gets a status from 200 to 399 (a redirect is an answer and is not
  // followed). Any error, and a cancelled `ctx`, answer false. Blocks until then; the only time
  // limits are the connect time-out and `ctx`, whose cancellation ends the call at once. Any
  // thread; calls are independent.
  bool Answers(const base::Context& ctx, const std::string& url) const;

 private:
  ProbeClientOptions options_;
};

// ProbeClient().Answers(ctx, url): the probe the tunnel manager uses unless it is given another.
bool HTTPAnswers(const base::Context& ctx, const std::string& url);

}  // namespace zivo::engine
