#include "platform/authenticode/authenticode.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace zivo::platform::authenticode {
namespace {

constexpr size_t kMaxNameUnits = 255;
constexpr std::string_view kNotSigned = "file is not validly signed";

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
struct CertsFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using CertsPtr = std::unique_ptr<STACK_OF(X509), CertsFree>;

// OpenSSL's error queue as one text, outermost step first ("content verify error: verification
// failure"), emptying the queue.
std::string OpenSslReason(std::string_view fallback) {
  std::string reason;
  const char* data = nullptr;
  int flags = 0;
  for (unsigned long e; (e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0;) {
    const char* r = ERR_reason_error_string(e);
    std::string entry = r != nullptr ? r : fmt::format("error {:#x}", e);
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
      entry += fmt::format(": {}", data);
    }
    reason = reason.empty() ? entry : entry + ": " + reason;
  }
  return reason.empty() ? std::string(fallback) : reason;
}

base::Error NotSigned(std::string_view reason) {
  return base::Wrap(base::Error(std::string(reason)), kNotSigned);
}

base::Result<BioPtr> OpenFile(const std::string& path) {
  // C APIs stop at a NUL: such a path would name some other file.
  if (path.find('\0') != path.npos)
    return base::Fail("path holds a NUL byte");
  BioPtr bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio)
    return base::Fail("open {}: {}", path, OpenSslReason("cannot open"));
  return bio;
}

base::Result<CmsPtr> ReadSignature(const std::string& path) {
  auto bio = OpenFile(path + ".p7s");
  if (!bio)
    return std::unexpected(base::Wrap(bio.error(), kNotSigned));
  CmsPtr cms(d2i_CMS_bio(bio->get(), nullptr));
  if (!cms)
    return std::unexpected(NotSigned(OpenSslReason("not a CMS signature")));
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    return std::unexpected(NotSigned("not a signed-data signature"));
  }
  return cms;
}

std::string NameEntry(X509_NAME* name, int nid) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0)
    return "";
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  if (n < 0)
    return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

class DetachedChecker : public SignatureChecker {
 public:
  explicit DetachedChecker(std::string roots) : roots_(std::move(roots)) {}

  base::Result<void> Verify(const std::string& path) override {
    auto cms = ZIVO_TRY(ReadSignature(path));
    auto content = OpenFile(path);
    if (!content)
      return std::unexpected(base::Wrap(content.error(), kNotSigned));

    StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_load_file(store.get(), roots_.c_str()) != 1) {
      return std::unexpected(
          NotSigned(fmt::format("trust roots {}: {}", roots_, OpenSslReason("cannot load"))));
    }
    // The chain is checked here; the signing purpose below, as code signing has it, not as
    // S/MIME's purpose (which CMS_verify would apply) has it.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    if (CMS_verify(cms.get(), nullptr, store.get(), content->get(), nullptr, CMS_BINARY) != 1) {
      return std::unexpected(NotSigned(OpenSslReason("verification failed")));
    }
    CertsPtr signers(CMS_get0_signers(cms.get()));
    for (int i = 0; signers && i < sk_X509_num(signers.get()); ++i) {
      X509* cert = sk_X509_value(signers.get(), i);
      if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 &&
          (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) == 0) {
        return std::unexpected(NotSigned("signer certificate is not for code signing"));
      }
    }
    return {};
  }

  base::Result<std::string> SignerName(const std::string& path) override {
    auto cms = ZIVO_TRY(ReadSignature(path));
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    if (infos == nullptr || sk_CMS_SignerInfo_num(infos) == 0) {
      return base::Fail("signer info: signature names no signer");
    }
    CMS_SignerInfo* first = sk_CMS_SignerInfo_value(infos, 0);
    CertsPtr certs(CMS_get1_certs(cms.get()));
    X509* cert = nullptr;
    for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i) {
      if (CMS_SignerInfo_cert_cmp(first, sk_X509_value(certs.get(), i)) == 0) {
        cert = sk_X509_value(certs.get(), i);
        break;
      }
    }
    if (cert == nullptr)
      return base::Fail("signer certificate: not in the signature");
    X509_NAME* subject = X509_get_subject_name(cert);
    std::string name = NameEntry(subject, NID_commonName);
    if (name.empty())
      name = NameEntry(subject, NID_organizationName);
    if (name.empty())
      return base::Fail("signer has no name");
    return std::string(internal::CutUtf16(name, kMaxNameUnits));
  }

 private:
  const std::string roots_;
};

}  // namespace

std::unique_ptr<SignatureChecker> NewDetachedChecker(std::string roots) {
  return std::make_unique<DetachedChecker>(std::move(roots));
}

void Model::Set(std::string path, Entry entry) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(std::move(path), std::move(entry));
}

base::Result<void> Model::Verify(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end())
    return std::unexpected(NotSigned("no signature"));
  return it->second.verify;
}

base::Result<std::string> Model::SignerName(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end())
    return std::unexpected(NotSigned("no signature"));
  return it->second.signer;
}

namespace internal {

std::string_view CutUtf16(std::string_view s, size_t units) {
  size_t used = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    // Four-byte sequences are the ones beyond the basic plane: two UTF-16 units.
    size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    size_t need = len == 4 ? 2 : 1;
    if (used + need > units || i + len > s.size())
      break;
    used += need;
    i += len;
  }
  return s.substr(0, i);
}

}  // namespace internal
}  // namespace zivo::platform::authenticode
