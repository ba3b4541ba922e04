// Signature checks of executables: is the file's signature valid (Verify), and who signed it
// (SignerName). The pipe's caller check and the self-update compare the name with the expected
// signer, byte for byte, after Verify has passed.
//
// Safe from any thread.
#pragma once

#include <string>

#include "base/error/error.h"
#include "platform/authenticode/authenticode.h"

namespace zivo::trust {

using Checker = platform::authenticode::SignatureChecker;

// This machine's checker: detached signatures against the certificates in the file named by
// ZIVO_TRUST_ROOTS (default /etc/ssl/certs/ca-certificates.crt), the variable read at the first
// call. Lives for the whole process.
Checker& System();

// None when `path` is validly signed; else "file is not validly signed: <reason>".
base::Result<void> Verify(const std::string& path, Checker& checker = System());

// The simple name of the first signer of `path`; see SignatureChecker::SignerName.
base::Result<std::string> SignerName(const std::string& path, Checker& checker = System());

}  // namespace zivo::trust
