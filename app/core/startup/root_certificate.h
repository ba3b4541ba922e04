// The one public root that the application adds to the default TLS trust store, so HTTPS to the
// backend works on PCs whose own store lacks it. The HTTP client adds ExtraRootCertificates() to
// its roots; adding is once per process and any failure there is ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zivo::app {

// PEM text.
extern const std::string_view kExtraRootCertificate;

// Marks the root as trusted for this process; later calls do nothing.
void trustExtraRootCertificate();
// The PEM texts to add to the roots: empty until trustExtraRootCertificate ran.
std::vector<std::string> ExtraRootCertificates();

}  // namespace zivo::app
