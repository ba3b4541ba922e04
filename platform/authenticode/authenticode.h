// Signature checks of executable files.
//
// A file carries its signature beside it: "<path>.p7s" holds a DER CMS SignedData whose detached
// content is the file's bytes. Verify answers whether the signature is valid and its signer chains
// to a trusted root; SignerName reads who signed, without judging the signature, so callers run
// Verify first. No revocation check is made.
//
// Both are safe to call from any thread; they read the files at every call.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace zivo::platform::authenticode {

class SignatureChecker {
 public:
  virtual ~SignatureChecker() = default;

  // None when the signature is valid. A missing, unreadable or failing signature is the error
  // "file is not validly signed: <reason>".
  virtual base::Result<void> Verify(const std::string& path) = 0;

  // The simple name of the first signer's certificate: its subject's common name, else its
  // organisational unit, else its organisation, else its e-mail address, cut to at most 255 UTF-16
  // units on a character boundary. Errors: "file is not validly signed: <reason>" when there is no
  // readable signature, "signer info: <reason>" when it names no signer, "signer certificate:
  // <reason>" when the signer's certificate is not in it, "signer has no name".
  virtual base::Result<std::string> SignerName(const std::string& path) = 0;
};

// The detached-signature checker, trusting the PEM certificates in the file `roots` (read at each
// Verify). Code-signing rules: a signer certificate that lists extended key usages must list code
// signing. A signature whose first signer carries an RFC 3161 time-stamp token (the unsigned
// attribute id-aa-timeStampToken) is judged at the time the token vouches for, so that it stays
// valid after its certificate expired; the token must be over that signer's signature value and
// signed by a time-stamp authority chaining to `roots` at that time, else Verify fails with
// "file is not validly signed: time stamp: <reason>". Without a token the chain is judged now.
std::unique_ptr<SignatureChecker> NewDetachedChecker(std::string roots);

// A table of answers, for tests. A path without an entry is unsigned.
class Model : public SignatureChecker {
 public:
  struct Entry {
    base::Result<void> verify;
    base::Result<std::string> signer;
  };

  void Set(std::string path, Entry entry);

  base::Result<void> Verify(const std::string& path) override;
  base::Result<std::string> SignerName(const std::string& path) override;

 private:
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

namespace internal {
// As NewDetachedChecker, with `now` as the present time.
std::unique_ptr<SignatureChecker> NewDetachedCheckerAt(std::string roots, time_t now);
// The longest prefix of the UTF-8 text `s` that needs at most `units` UTF-16 units.
std::string_view CutUtf16(std::string_view s, size_t units);
}  // namespace internal

}  // namespace zivo::platform::authenticode
