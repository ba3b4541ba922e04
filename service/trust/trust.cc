/*
 * Builds one process-wide signature checker on first use, from the certificate file named by
 * ZIVO_TRUST_ROOTS or the default bundle when that variable is unset or empty, and forwards Verify
 * and SignerName to whichever checker the caller passes.
 */
#include "service/trust/trust.h"

#include <cstdlib>
#include <memory>

namespace zivo::trust {

Checker& System() {
  static const std::unique_ptr<Checker> checker = [] {
    const char* roots = std::getenv("ZIVO_TRUST_ROOTS");
    return platform::authenticode::NewDetachedChecker(
        roots != nullptr && *roots != '\0' ? roots : "/etc/ssl/certs/ca-certificates.crt");
  }();
  return *checker;
}

base::Result<void> Verify(const std::string& path, Checker& checker) {
  return checker.Verify(path);
}

base::Result<std::string> SignerName(const std::string& path, Checker& checker) {
  return checker.SignerName(path);
}

}  // namespace zivo::trust
