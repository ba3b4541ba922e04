/*
 * Checks a file against a detached CMS signature kept beside it as the path plus ".p7s", and reads
 * the signer's name from that signature. DetachedChecker reads the signature and loads the trust
 * roots for each check. It judges chains at the time of the first signer's verified RFC 3161 token
 * when there is one, otherwise at the fixed or current time, then runs CMS_verify and a
 * code-signing usage check. Failures come wrapped under "file is not validly signed". Model
 * answers the same calls from a locked table filled by Set.
 */
#include "platform/authenticode/authenticode.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <optional>

namespace zivo::platform::authenticode {
namespace {

// Signer names are cut to this many UTF-16 units, not bytes, by CutUtf16.
constexpr size_t kMaxNameUnits = 255;
constexpr std::string_view kNotSigned = "file is not validly signed";

// Wraps a C free function as a unique_ptr deleter, so each OpenSSL object below is released on
// every return path.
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
// pop_free releases every certificate in the stack with X509_free, then the stack itself.
struct CertsFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using CertsPtr = std::unique_ptr<STACK_OF(X509), CertsFree>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7_free>>;
using TstPtr = std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO_free>>;
using TsVerifyPtr = std::unique_ptr<TS_VERIFY_CTX, Deleter<TS_VERIFY_CTX_free>>;

// OpenSSL's error queue as one text, outermost step first ("content verify error: verification
// failure"), emptying the queue.
std::string OpenSslReason(std::string_view fallback) {
  std::string reason;
  const char* data = nullptr;
  int flags = 0;
  // The queue yields its oldest entry first, and each later entry is put in front. For example,
  // inner A then outer B gives "B: A".
  for (unsigned long e; (e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0;) {
    const char* r = ERR_reason_error_string(e);
    std::string entry = r != nullptr ? r : fmt::format("error {:#x}", e);
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
      entry += fmt::format(": {}", data);
    }
    reason = reason.empty() ? entry : entry + ": " + reason;
  }
  // An empty queue, such as a failure that left no entry, falls back to the caller's text.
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
  // Only signed-data is accepted; other CMS content types are refused before any verification.
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    return std::unexpected(NotSigned("not a signed-data signature"));
  }
  return cms;
}

std::string NameEntry(X509_NAME* name, int nid) {
  // Takes the first entry for nid. A missing entry, or one that cannot be converted to UTF-8,
  // gives an empty string, which SignerName treats as absent.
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

// The RFC 3161 time-stamp token among the unsigned attributes of `si`; none when it has none.
base::Result<Pkcs7Ptr> TimeStampToken(CMS_SignerInfo* si) {
  const int at = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
  if (at < 0)
    return Pkcs7Ptr();
  X509_ATTRIBUTE* attr = CMS_unsigned_get_attr(si, at);
  ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
  // The attribute's first value must be a DER SEQUENCE, which is parsed as a PKCS#7 token; any
  // other shape is an error rather than no token.
  if (value == nullptr || value->type != V_ASN1_SEQUENCE)
    return base::Fail("not a token");
  const unsigned char* der = value->value.sequence->data;
  Pkcs7Ptr token(d2i_PKCS7(nullptr, &der, value->value.sequence->length));
  if (!token)
    return base::Fail("{}", OpenSslReason("not a token"));
  return token;
}

}  // namespace

class DetachedChecker : public SignatureChecker {
 public:
  DetachedChecker(std::string roots, std::optional<time_t> now)
      : roots_(std::move(roots)), now_(now) {}

  base::Result<void> Verify(const std::string& path) override {
    auto cms = ZIVO_TRY(ReadSignature(path));
    auto content = OpenFile(path);
    if (!content)
      return std::unexpected(base::Wrap(content.error(), kNotSigned));

    // The roots file is reloaded on each call, so a change to it takes effect on the next check.
    StorePtr store = ZIVO_TRY(Roots());
    // A signature that a trusted time-stamp authority vouches for was made when the token says:
    // its chain is judged at that time, and stays valid once its certificate expired. Without a
    // token, now.
    std::optional<time_t> at = now_;
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    // Only the first signer info is consulted for a time stamp. A token that is present but fails
    // its own check fails the whole Verify rather than falling back to the current time.
    if (infos != nullptr && sk_CMS_SignerInfo_num(infos) > 0) {
      auto stamped = TimeStamped(sk_CMS_SignerInfo_value(infos, 0));
      if (!stamped)
        return std::unexpected(NotSigned(base::Wrap(stamped.error(), "time stamp").Text()));
      if (*stamped)
        at = **stamped;
    }
    // With no token and no fixed time, the store's default applies, which is the current time.
    if (at)
      X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), *at);
    // The chain is checked here; the signing purpose below, as code signing has it, not as
    // S/MIME's purpose (which CMS_verify would apply) has it.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    // CMS_BINARY keeps the content's bytes as they are, so line endings are not translated before
    // the digest is compared.
    if (CMS_verify(cms.get(), nullptr, store.get(), content->get(), nullptr, CMS_BINARY) != 1) {
      return std::unexpected(NotSigned(OpenSslReason("verification failed")));
    }
    CertsPtr signers(CMS_get0_signers(cms.get()));
    for (int i = 0; signers && i < sk_X509_num(signers.get()); ++i) {
      X509* cert = sk_X509_value(signers.get(), i);
      // A signer without an extended key usage extension passes; one that has the extension must
      // list code signing.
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
    // The signer's certificate is found among the certificates carried in the signature by
    // matching it to the first signer info; trust is not checked here.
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
    std::string name;
    // The first non-empty of common name, organizational unit, organization and e-mail address
    // wins.
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                    NID_pkcs9_emailAddress}) {
      if (name.empty())
        name = NameEntry(subject, nid);
    }
    if (name.empty())
      return base::Fail("signer has no name");
    return std::string(internal::CutUtf16(name, kMaxNameUnits));
  }

 private:
  base::Result<StorePtr> Roots() const {
    StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_load_file(store.get(), roots_.c_str()) != 1) {
      return std::unexpected(
          NotSigned(fmt::format("trust roots {}: {}", roots_, OpenSslReason("cannot load"))));
    }
    return store;
  }

  // The time that the token of `si` vouches for, once the token is judged: signed by a
  // time-stamp authority that chains to the roots (at that time), over this signature's value.
  // None without a token.
  base::Result<std::optional<time_t>> TimeStamped(CMS_SignerInfo* si) const {
    // An absent token is not an error: it yields no time, and Verify then judges at its own time.
    Pkcs7Ptr token = ZIVO_TRY(TimeStampToken(si));
    if (!token)
      return std::nullopt;
    TstPtr info(PKCS7_to_TS_TST_INFO(token.get()));
    if (!info)
      return base::Fail("{}", OpenSslReason("no time-stamp info"));
    std::tm tm{};
    if (ASN1_TIME_to_tm(TS_TST_INFO_get_time(info.get()), &tm) != 1)
      return base::Fail("bad time");
    const time_t when = timegm(&tm);

    auto store = Roots();
    if (!store)
      return std::unexpected(store.error());
    // The time-stamp authority's chain is judged at the time the token itself claims.
    X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store->get()), when);
    ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(si);
    // The token must cover this signer's signature value: TS_VFY_DATA hashes these bytes and
    // compares them with the token's imprint.
    BioPtr data(BIO_new_mem_buf(signature->data, signature->length));
    TsVerifyPtr ctx(TS_VERIFY_CTX_new());
    if (!ctx || !data)
      return base::Fail("{}", OpenSslReason("out of memory"));
    TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
    // The context owns what it is given.
    TS_VERIFY_CTX_set_data(ctx.get(), data.release());
    // Releasing both pointers hands them to the context, which frees them along with itself, so
    // they are not freed twice.
    TS_VERIFY_CTX_set_store(ctx.get(), store->release());
    if (TS_RESP_verify_token(ctx.get(), token.get()) != 1)
      return base::Fail("{}", OpenSslReason("verification failed"));
    return when;
  }

  const std::string roots_;
  const std::optional<time_t> now_;
};

std::unique_ptr<SignatureChecker> NewDetachedChecker(std::string roots) {
  return std::make_unique<DetachedChecker>(std::move(roots), std::nullopt);
}

namespace internal {
std::unique_ptr<SignatureChecker> NewDetachedCheckerAt(std::string roots, time_t now) {
  return std::make_unique<DetachedChecker>(std::move(roots), now);
}
}  // namespace internal

void Model::Set(std::string path, Entry entry) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(std::move(path), std::move(entry));
}

base::Result<void> Model::Verify(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  // An unknown path reads as unsigned, wrapped the same way as a real checker's failures.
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

// Counts UTF-16 units from each UTF-8 lead byte and stops before any character that would pass the
// limit or run past the end, so no character is split. For example, "a€" followed by U+1F600 with
// units 3 keeps "a€": that is 1 + 1 units, and U+1F600 needs 2 more.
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
