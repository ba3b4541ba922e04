/*
 * Tests the detached-signature checker against roots, leaf certificates, signatures and time-stamp
 * tokens that the openssl command-line tool makes at run time in a temporary folder, and tests
 * CutUtf16 and the Model table. SetUpTestSuite builds all roots and leaves once for the suite.
 * Each test writes its own files there with Signed and, for tokens, Stamp. Each test object gets a
 * fresh checker trusting root.pem. Results are compared by their error text or its prefix, so the
 * wording of the checker's errors is part of what is tested.
 */
#include "platform/authenticode/authenticode.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zivo::platform::authenticode {
namespace {

// Certificates and signatures made by the openssl command-line tool, so that the checker is
// judged against an implementation other than its own.
class DetachedTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, and every test reads the keys and certificates made here. Two
  // roots are made: the checker trusts root.pem, and stranger.pem stands for a root it does not
  // know.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/authenticode_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Ca("root", "/CN=Zivo Test Root");
    Ca("stranger", "/CN=Stranger Root");
    // Each leaf's subject exercises one step of SignerName's choice. signer has CN over O, noname
    // has O alone, unit has OU over O, and email has only the e-mail attribute. blank has only a
    // country, which leaves no name. mail lists an extended key usage without code signing, so
    // Verify refuses it while SignerName still reads it.
    Leaf("signer", "root", "/O=Zivo Labs/CN=Zivo Desktop", "codeSigning");
    Leaf("second", "root", "/CN=Second Signer", "codeSigning");
    Leaf("noname", "root", "/O=Zivo Labs", "codeSigning");
    Leaf("blank", "root", "/C=DE", "codeSigning");
    Leaf("mail", "root", "/CN=Mail Only", "emailProtection");
    Leaf("untrusted", "stranger", "/CN=Untrusted Signer", "codeSigning");
    Leaf("unit", "root", "/O=Zivo Labs/OU=Desktop Team", "codeSigning");
    Leaf("email", "root", "/emailAddress=sign@zivo.test", "codeSigning");
    // RFC 3161 wants a time-stamp authority's certificate to carry a critical time-stamping key
    // usage. strangetsa chains to the root the default checker does not trust.
    Leaf("tsa", "root", "/CN=Zivo Test Time Stamps", "critical,timeStamping");
    Leaf("strangetsa", "stranger", "/CN=Stranger Time Stamps", "critical,timeStamping");
  }
  // Removes every file the suite's tests made.
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  static void Run(const std::string& cmd) {
    // Output is dropped and only the exit status is checked, with the command printed on failure.
    // A failing ASSERT here returns from Run only, so its caller carries on.
    ASSERT_EQ(std::system((cmd + " 2>/dev/null >/dev/null").c_str()), 0) << cmd;
  }
  // The path of a file in the suite's folder.
  static std::string P(const std::string& name) { return dir_ + "/" + name; }

  // A self-signed CA with a P-256 key, valid for 30 days, written to <name>.key and <name>.pem.
  static void Ca(const std::string& name, const std::string& subject) {
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj '" +
        subject + "' -addext basicConstraints=critical,CA:TRUE -keyout " + P(name + ".key") +
        " -out " + P(name + ".pem"));
  }
  // A certificate for <name> issued by `ca`, valid for 30 days, that is no CA and lists the
  // extended key usages `eku`. The extensions are passed through <name>.ext.
  static void Leaf(const std::string& name, const std::string& ca, const std::string& subject,
                   const std::string& eku) {
    std::ofstream(P(name + ".ext"))
        << "basicConstraints=CA:FALSE\nextendedKeyUsage=" << eku << "\n";
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '" + subject +
        "' -keyout " + P(name + ".key") + " -out " + P(name + ".csr"));
    // -CAcreateserial lets openssl keep a serial file for the CA, so the leaves of one CA get
    // different serial numbers. TwoSignersNameTheFirstListed relies on this to tell them apart.
    Run("openssl x509 -req -days 30 -in " + P(name + ".csr") + " -CA " + P(ca + ".pem") +
        " -CAkey " + P(ca + ".key") + " -CAcreateserial -extfile " + P(name + ".ext") + " -out " +
        P(name + ".pem"));
  }
  // Writes the file and its detached signature by each of `signers`.
  static std::string Signed(const std::string& file, const std::vector<std::string>& signers) {
    // The content holds the file's name, so each signature covers different bytes.
    std::ofstream(P(file)) << "#!/bin/true\nprogram " << file << "\n";
    // -binary signs the bytes exactly as read, with no translation of line ends. Without -nodetach
    // openssl leaves the content out, giving the detached form the checker expects.
    std::string cmd =
        "openssl cms -sign -binary -outform DER -in " + P(file) + " -out " + P(file + ".p7s");
    // Each signer adds one SignerInfo to the same SignedData.
    for (const auto& s : signers)
      cmd += " -signer " + P(s + ".pem") + " -inkey " + P(s + ".key");
    Run(cmd);
    return P(file);
  }

  // The output of a command of the openssl tool.
  static std::string Output(const std::string& cmd) {
    std::string out;
    FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
    // Yields an empty string when the command cannot be started. A command that fails gives
    // whatever it printed before failing.
    if (f == nullptr)
      return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
      out.append(buf, n);
    pclose(f);
    return out;
  }
  // The serial number of the signer that the signature lists first, as openssl prints it
  // ("F7AEB9..."): the encoding sorts the signers, so it need not be the first one given.
  static std::string FirstSignerSerial(const std::string& p7s) {
    // -cmsout -print dumps the structure as text. The search starts at "signerInfos:" so that
    // serial numbers printed earlier, inside the certificates, are passed over.
    std::string out = Output("openssl cms -inform DER -cmsout -print -in " + p7s);
    size_t at = out.find("serialNumber: 0x", out.find("signerInfos:"));
    if (at == out.npos)
      return "";
    at += std::string_view("serialNumber: 0x").size();
    // The rest of that line holds the hex digits.
    return out.substr(at, out.find('\n', at) - at);
  }
  // The serial as `openssl x509 -serial` prints it, taken from after '=' up to the line end. The
  // test compares it as a string with FirstSignerSerial's result.
  static std::string Serial(const std::string& cert) {
    std::string out = Output("openssl x509 -noout -serial -in " + cert);
    return out.substr(out.find('=') + 1, out.find('\n') - out.find('=') - 1);
  }

  // Adds to the signature of `file` an RFC 3161 token over its signer's signature value, made by
  // `tsa` with the openssl tool (the time is now); `over` names another signed file whose
  // signature the token is for instead.
  static void Stamp(const std::string& file, const std::string& tsa, std::string over = "") {
    // An empty `over` stamps the file's own signature. Another name yields a token that does not
    // match this file's signature.
    if (over.empty())
      over = file;
    // Parses <path>.p7s as DER; gives nullptr when that fails.
    const auto read_cms = [](const std::string& path) {
      BIO* in = BIO_new_file((path + ".p7s").c_str(), "rb");
      CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
      BIO_free(in);
      return cms;
    };
    CMS_ContentInfo* source = read_cms(P(over));
    ASSERT_NE(source, nullptr);
    // The token is made over the first SignerInfo's signature value, the bytes whose hash the
    // checker looks for in the token's message imprint.
    const ASN1_OCTET_STRING* sig =
        CMS_SignerInfo_get0_signature(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(source), 0));
    std::ofstream(P(file + ".sig"), std::ios::binary)
        .write(reinterpret_cast<const char*>(sig->data), sig->length);
    CMS_ContentInfo_free(source);

    // A fresh serial file for each call, so every reply starts at serial 01.
    std::ofstream(P(tsa + ".serial")) << "01\n";
    // A minimal openssl ts configuration. Section tsa names the section `this`, which gives the
    // serial file, SHA-256 for signing and for the ESS certificate identifier, and a default
    // policy for a query that asks for none.
    std::ofstream(P(tsa + ".cnf"))
        << "[ tsa ]\ndefault_tsa = this\n[ this ]\nserial = " << P(tsa + ".serial")
        << "\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
           "digests = sha256\ness_cert_id_alg = sha256\n";
    // -sha256 hashes the .sig file into the query's message imprint. -cert asks the authority to
    // include its certificate in the token.
    Run("openssl ts -query -data " + P(file + ".sig") + " -sha256 -cert -out " + P(file + ".tsq"));
    // -token_out writes the bare token instead of a full response; the bare token is what the
    // id-aa-timeStampToken attribute holds.
    Run("openssl ts -reply -config " + P(tsa + ".cnf") + " -queryfile " + P(file + ".tsq") +
        " -signer " + P(tsa + ".pem") + " -inkey " + P(tsa + ".key") + " -token_out -out " +
        P(file + ".tst"));
    std::ifstream token_in(P(file + ".tst"), std::ios::binary);
    const std::string token((std::istreambuf_iterator<char>(token_in)), {});
    ASSERT_FALSE(token.empty());

    // Re-reads the target signature, adds the token to its first SignerInfo and writes it back. An
    // unsigned attribute is outside the signed attributes, so the signature itself stays valid.
    CMS_ContentInfo* cms = read_cms(P(file));
    ASSERT_NE(cms, nullptr);
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    // V_ASN1_SEQUENCE with raw bytes stores the token's DER unchanged as the attribute's value.
    ASSERT_EQ(CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE,
                                            token.data(), static_cast<int>(token.size())),
              1);
    BIO* out = BIO_new_file(P(file + ".p7s").c_str(), "wb");
    ASSERT_EQ(i2d_CMS_bio(out, cms), 1);
    BIO_free(out);
    CMS_ContentInfo_free(cms);
  }

  static inline std::string dir_;
  // Trusts only root.pem. Tests that need other roots or another time build their own checker.
  std::unique_ptr<SignatureChecker> checker_ = NewDetachedChecker(P("root.pem"));
};

bool StartsWith(const std::string& s, std::string_view prefix) {
  // rfind starting at position 0 can only match at the start, so the result is 0 exactly when `s`
  // begins with `prefix`.
  return s.rfind(prefix, 0) == 0;
}

// Verify and SignerName are judged apart. The untrusted and mail rows fail Verify but still have a
// readable name, since SignerName does not judge the signature.
TEST_F(DetachedTest, VerifyAndSignerName) {
  struct Case {
    const char* file;
    std::vector<std::string> signers;  // empty: no signature
    bool valid;
    const char* name;  // nullptr: SignerName fails with `error`
    const char* error;
  } cases[] = {
      {"good", {"signer"}, true, "Zivo Desktop", nullptr},
      {"untrusted", {"untrusted"}, false, "Untrusted Signer", nullptr},
      {"org", {"noname"}, true, "Zivo Labs", nullptr},
      {"unit", {"unit"}, true, "Desktop Team", nullptr},
      {"email", {"email"}, true, "sign@zivo.test", nullptr},
      {"blank", {"blank"}, true, nullptr, "signer has no name"},
      {"mail", {"mail"}, false, "Mail Only", nullptr},
      {"unsigned", {}, false, nullptr, "file is not validly signed: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = P(c.file);
    // An unsigned file has no .p7s, so both calls fail while opening it.
    if (c.signers.empty()) {
      std::ofstream(path) << "unsigned";
    } else {
      path = Signed(c.file, c.signers);
    }
    auto v = checker_->Verify(path);
    // The reason is printed only when Verify failed.
    EXPECT_EQ(v.has_value(), c.valid) << (v ? "" : v.error().Text());
    if (!v) {
      EXPECT_TRUE(StartsWith(v.error().Text(), "file is not validly signed: "));
    }
    auto name = checker_->SignerName(path);
    if (c.name != nullptr) {
      ASSERT_TRUE(name) << name.error().Text();
      EXPECT_EQ(*name, c.name);
    } else {
      ASSERT_FALSE(name);
      EXPECT_TRUE(StartsWith(name.error().Text(), c.error)) << name.error().Text();
    }
  }
}

// Signs in both orders. Whichever SignerInfo the encoding puts first, SignerName must name it and
// Verify must accept both signers.
TEST_F(DetachedTest, TwoSignersNameTheFirstListed) {
  for (const auto& order : {std::vector<std::string>{"signer", "second"},
                            std::vector<std::string>{"second", "signer"}}) {
    SCOPED_TRACE(order.front());
    const std::string path = Signed("two", order);
    const std::string first = FirstSignerSerial(path + ".p7s");
    ASSERT_FALSE(first.empty());
    // "?" makes the check fail when the first serial belongs to neither certificate.
    const char* want = first == Serial(P("signer.pem"))   ? "Zivo Desktop"
                       : first == Serial(P("second.pem")) ? "Second Signer"
                                                          : "?";
    EXPECT_TRUE(checker_->Verify(path));
    auto name = checker_->SignerName(path);
    ASSERT_TRUE(name) << name.error().Text();
    EXPECT_EQ(*name, want);
  }
}

TEST_F(DetachedTest, ReasonsOfFailures) {
  const std::string path = Signed("changed", {"signer"});
  ASSERT_TRUE(checker_->Verify(path));
  // Appending after signing changes the content, so it no longer matches the digest in the signed
  // attributes.
  std::ofstream(path, std::ios::app) << "patched";
  auto changed = checker_->Verify(path);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(),
            "file is not validly signed: content verify error: verification failure");

  const std::string stranger = Signed("stranger", {"untrusted"});
  auto untrusted = checker_->Verify(stranger);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Text().find("unable to get local issuer certificate"),
            std::string::npos)
      << untrusted.error().Text();

  // The stranger's root makes it valid: the roots decide.
  EXPECT_TRUE(NewDetachedChecker(P("stranger.pem"))->Verify(stranger));

  // A .p7s that is not DER: both calls fail with the common prefix.
  std::ofstream(P("junk")) << "x";
  std::ofstream(P("junk.p7s")) << "not DER";
  auto junk = checker_->Verify(P("junk"));
  ASSERT_FALSE(junk);
  EXPECT_TRUE(StartsWith(junk.error().Text(), "file is not validly signed: "));
  auto junkName = checker_->SignerName(P("junk"));
  ASSERT_FALSE(junkName);
  EXPECT_TRUE(StartsWith(junkName.error().Text(), "file is not validly signed: "));

  // A roots file that does not exist makes Verify fail, with an error naming the roots path.
  auto noRoots = NewDetachedChecker(P("none.pem"))->Verify(path);
  ASSERT_FALSE(noRoots);
  EXPECT_TRUE(StartsWith(noRoots.error().Text(),
                         "file is not validly signed: trust roots " + P("none.pem") + ": "));

  // A path with an embedded NUL would be cut short by C file calls, so it is refused.
  auto nul = checker_->Verify(path + std::string(1, '\0') + "x");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Text(), "file is not validly signed: path holds a NUL byte");
}

// The certificates are valid for 30 days from now; the checker is told it is 60 days later.
TEST_F(DetachedTest, ATimeStampKeepsASignatureValidAfterItsCertificateExpired) {
  const time_t now = std::time(nullptr);
  // 60 days on is past the 30-day validity of every certificate made in setup, the roots included.
  const time_t later = now + 60 * 86400;
  struct Case {
    const char* file;
    const char* tsa;   // nullptr: no time stamp
    const char* over;  // the token is for this file's signature instead
    time_t at;
    std::string error;  // empty: valid; else the start of the error
  } cases[] = {
      {"fresh", nullptr, nullptr, now, ""},
      {"expired", nullptr, nullptr, later, "file is not validly signed: "},
      {"stamped", "tsa", nullptr, later, ""},
      {"stamped-now", "tsa", nullptr, now, ""},
      {"stranger-stamped", "strangetsa", nullptr, later,
       "file is not validly signed: time stamp: "},
      {"stranger-stamped-now", "strangetsa", nullptr, now,
       "file is not validly signed: time stamp: "},
      {"stamp-of-another", "tsa", "fresh", later, "file is not validly signed: time stamp: "},
  };
  // Rows run in order: stamp-of-another reads the signature of fresh, made by the first row. Each
  // row re-signs its own file, so no token carries over from an earlier run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = Signed(c.file, {"signer"});
    if (c.tsa != nullptr)
      Stamp(c.file, c.tsa, c.over != nullptr ? c.over : "");
    // NewDetachedCheckerAt fixes the checker's present time, so expiry is simulated without
    // waiting.
    auto v = internal::NewDetachedCheckerAt(P("root.pem"), c.at)->Verify(path);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << v.error().Text();
    } else {
      ASSERT_FALSE(v);
      EXPECT_TRUE(StartsWith(v.error().Text(), c.error)) << v.error().Text();
    }
  }
  // Expired without a stamp: the chain's own reason.
  auto expired = internal::NewDetachedCheckerAt(P("root.pem"), later)->Verify(P("expired"));
  ASSERT_FALSE(expired);
  EXPECT_NE(expired.error().Text().find("certificate has expired"), std::string::npos)
      << expired.error().Text();
}

// The PKCS#7 SignedData written here parses but has an empty signer list, so SignerName fails at
// the signer info and Verify fails too.
TEST_F(DetachedTest, SignatureWithoutSigner) {
  // A signed-data structure with certificates and no signer info.
  Run("openssl crl2pkcs7 -nocrl -certfile " + P("signer.pem") + " -outform DER -out " +
      P("empty.p7s"));
  std::ofstream(P("empty")) << "x";
  auto name = checker_->SignerName(P("empty"));
  ASSERT_FALSE(name);
  EXPECT_TRUE(StartsWith(name.error().Text(), "signer info: ")) << name.error().Text();
  EXPECT_FALSE(checker_->Verify(P("empty")));
}

// Counts UTF-16 units, not bytes. A character above U+FFFF takes two units, so 254 a's plus it
// need 256 units and it is dropped, while 253 a's plus it fit in exactly 255. é and € take one
// unit each though they are 2 and 3 bytes, so a limit of 1 keeps only the 2 bytes of é.
TEST(CutUtf16, CutsOnCharacterBoundaries) {
  const std::string a255(255, 'a');
  struct Case {
    std::string in;
    size_t units;
    std::string want;
  } cases[] = {
      {a255 + "b", 255, a255},
      {a255, 255, a255},
      {"", 255, ""},
      {std::string(254, 'a') + "\xF0\x9F\x98\x80", 255, std::string(254, 'a')},  // U+1F600: 2 units
      {std::string(253, 'a') + "\xF0\x9F\x98\x80", 255, std::string(253, 'a') + "\xF0\x9F\x98\x80"},
      {"\xC3\xA9\xE2\x82\xAC", 1, "\xC3\xA9"},  // é €: one unit each
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(internal::CutUtf16(c.in, c.units), c.want);
  }
}

// Results are returned as set for a path with an entry; /opt/other has none.
TEST(Model, AnswersFromItsTable) {
  Model m;
  m.Set("/opt/zivo/Zivo", {.verify = {}, .signer = std::string("Zivo Labs")});
  EXPECT_TRUE(m.Verify("/opt/zivo/Zivo"));
  EXPECT_EQ(m.SignerName("/opt/zivo/Zivo").value(), "Zivo Labs");
  auto none = m.Verify("/opt/other");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "file is not validly signed: no signature");
}

}  // namespace
}  // namespace zivo::platform::authenticode
