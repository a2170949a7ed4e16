#include "bc_make_cert.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>

#include <ctime>
#include <set>

#include "test_support.h"

namespace veltrox::bc {
namespace {

using veltrox::testing::CommonNameOf;
using veltrox::testing::ValiditySeconds;
using veltrox::testing::VerifyServerChain;

bool ExtensionIsCritical(X509* cert, int nid) {
  int index = X509_get_ext_by_NID(cert, nid, -1);
  return index >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, index)) == 1;
}

class RootTest : public ::testing::TestWithParam<KeyKind> {};

TEST_P(RootTest, IsASelfSignedCaForCertificateSigningOnly) {
  RootOptions options;
  options.keyKind = GetParam();
  std::string error;
  std::optional<RootCa> root = CreateRootCa(options, &error);
  ASSERT_TRUE(root) << error;
  X509* cert = root->cert.get();

  EXPECT_EQ(CommonNameOf(cert), "DO_NOT_TRUST_FiddlerRoot");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);
  EXPECT_EQ(X509_check_ca(cert), 1);
  EXPECT_TRUE(ExtensionIsCritical(cert, NID_basic_constraints));
  EXPECT_TRUE(ExtensionIsCritical(cert, NID_key_usage));
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_NE(X509_get0_subject_key_id(cert), nullptr);
  EXPECT_TRUE(KeyMatchesCert(root->key.get(), cert));
  EXPECT_EQ(EVP_PKEY_get_base_id(root->key.get()),
            GetParam() == KeyKind::Rsa2048 ? EVP_PKEY_RSA : EVP_PKEY_EC);
  // Already valid now, even for a client whose clock is a few hours behind.
  time_t hoursAgo = std::time(nullptr) - 6 * 3600;
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(cert), &hoursAgo), 0);
}

TEST_P(RootTest, PemTextsReadBackToTheSameKeyAndCertificate) {
  RootOptions options;
  options.keyKind = GetParam();
  std::optional<RootCa> root = CreateRootCa(options);
  ASSERT_TRUE(root);
  std::string keyPem = KeyToPem(root->key.get());
  std::string certPem = CertToPem(root->cert.get());
  EXPECT_TRUE(keyPem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << keyPem;
  EXPECT_TRUE(certPem.starts_with("-----BEGIN CERTIFICATE-----\n")) << certPem;

  // Text around the PEM block, as an editor or a mail might leave it, is ignored.
  KeyPtr key = KeyFromPem("saved by hand\n" + keyPem + "\ntrailing words");
  CertPtr cert = CertFromPem("\r\n" + certPem);
  ASSERT_TRUE(key);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_cmp(cert.get(), root->cert.get()), 0);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), root->key.get()), 1);
  EXPECT_TRUE(KeyMatchesCert(key.get(), cert.get()));
  EXPECT_EQ(KeyToPem(key.get()), keyPem);
}

INSTANTIATE_TEST_SUITE_P(KeyKinds, RootTest, ::testing::Values(KeyKind::EcP256, KeyKind::Rsa2048),
                         [](const auto& info) {
                           return info.param == KeyKind::Rsa2048 ? "Rsa2048" : "EcP256";
                         });

TEST(RootOptionsTest, RefusesOptionsThatCannotMakeAUsableRoot) {
  struct Case {
    const char* name;
    RootOptions options;
  } cases[] = {
      {"empty common name", {KeyKind::EcP256, "", std::chrono::days(10)}},
      {"common name over 64 bytes", {KeyKind::EcP256, std::string(65, 'x'), std::chrono::days(10)}},
      {"no validity", {KeyKind::EcP256, "x", std::chrono::days(0)}},
      {"negative validity", {KeyKind::EcP256, "x", std::chrono::days(-5)}},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(CreateRootCa(c.options, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(PemTest, TextsWithoutAnObjectGiveNothingAndSayWhy) {
  std::optional<RootCa> root = CreateRootCa();
  ASSERT_TRUE(root);
  std::string certPem = CertToPem(root->cert.get());
  const std::string inputs[] = {
      "",
      "not pem at all",
      "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
      certPem.substr(0, certPem.size() / 2),
      std::string("\0\0\0", 3),
  };
  for (const std::string& input : inputs) {
    std::string error;
    EXPECT_FALSE(KeyFromPem(input, &error)) << input;
    EXPECT_FALSE(error.empty());
    error.clear();
    EXPECT_FALSE(CertFromPem(input, &error)) << input;
    EXPECT_FALSE(error.empty());
  }
  // A certificate is not a key and a key is not a certificate.
  EXPECT_FALSE(KeyFromPem(certPem));
  EXPECT_FALSE(CertFromPem(KeyToPem(root->key.get())));
}

class LeafTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = CreateRootCa();
    ASSERT_TRUE(root_);
    leafKey_ = GenerateKey(KeyKind::EcP256);
    ASSERT_TRUE(leafKey_);
  }
  CertPtr Issue(std::string_view host, std::string* error = nullptr) {
    return IssueLeaf(host, leafKey_.get(), root_->cert.get(), root_->key.get(), error);
  }

  std::optional<RootCa> root_;
  KeyPtr leafKey_;
};

TEST_F(LeafTest, ServesTheNamedHostAndChainsToTheRoot) {
  const std::string longHost = std::string(60, 'a') + "." + std::string(60, 'b') + ".example";
  struct Case {
    std::string host;        // as asked for
    std::string verifiedAs;  // what a client checks the certificate against
    std::string commonName;  // empty: no common name fits
  } cases[] = {
      {"example.com", "example.com", "example.com"},
      {"Mixed.Example.COM.", "mixed.example.com", "mixed.example.com"},
      {"localhost", "localhost", "localhost"},
      {"under_score.test", "under_score.test", "under_score.test"},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"::1", "::1", "::1"},
      {"[2001:DB8:0::1]", "2001:db8::1", "2001:db8::1"},
      {longHost, longHost, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::string error;
    CertPtr leaf = Issue(c.host, &error);
    ASSERT_TRUE(leaf) << error;
    EXPECT_EQ(VerifyServerChain(leaf.get(), root_->cert.get(), c.verifiedAs), X509_V_OK);
    EXPECT_EQ(CommonNameOf(leaf.get()), c.commonName);
    // With an empty subject the alternative name must be critical.
    EXPECT_EQ(ExtensionIsCritical(leaf.get(), NID_subject_alt_name), c.commonName.empty());
    EXPECT_EQ(X509_check_ca(leaf.get()), 0);
    EXPECT_TRUE(X509_get_extended_key_usage(leaf.get()) & XKU_SSL_SERVER);
    EXPECT_EQ(X509_get_extended_key_usage(leaf.get()) & ~XKU_SSL_SERVER, 0u);
    EXPECT_LE(ValiditySeconds(leaf.get()), 365L * 86400);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(leaf.get()), leafKey_.get()), 1);
    // A certificate for one name is no good for a neighbour.
    EXPECT_NE(VerifyServerChain(leaf.get(), root_->cert.get(), "other." + c.verifiedAs),
              X509_V_OK);
  }
}

TEST_F(LeafTest, RefusesNamesThatAreNotHosts) {
  const std::string inputs[] = {
      "",
      ".",
      "..",
      "a..b",
      ".leading.dot",
      "a b.test",
      "a/b.test",
      "example.com:443",
      "evil.test,DNS:bank.test",
      std::string("evil.test\0.bank.test", 20),
      "*.wildcard.test",
      std::string(64, 'a') + ".test",           // a label over 63 bytes
      // 254 bytes of well-formed labels: one over the limit of a DNS name
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
          std::string(62, 'd'),
      "[example.com]",
      "[127.0.0.1]",
      "caf\xc3\xa9.test",
  };
  for (const std::string& input : inputs) {
    std::string error;
    EXPECT_FALSE(Issue(input, &error)) << input;
    EXPECT_FALSE(error.empty()) << input;
    EXPECT_FALSE(NormaliseHost(input)) << input;
  }
}

TEST_F(LeafTest, SerialsAreLargePositiveAndUnrepeated) {
  std::set<std::string> serials;
  for (int i = 0; i < 32; ++i) {
    CertPtr leaf = Issue("same.host.test");
    ASSERT_TRUE(leaf);
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf.get()), nullptr);
    ASSERT_TRUE(serial);
    EXPECT_FALSE(BN_is_negative(serial));
    EXPECT_GE(BN_num_bits(serial), 120);
    char* hex = BN_bn2hex(serial);
    serials.insert(hex);
    OPENSSL_free(hex);
    BN_free(serial);
  }
  EXPECT_EQ(serials.size(), 32u);
}

TEST_F(LeafTest, NeverOutlivesItsRoot) {
  RootOptions shortLived;
  shortLived.validity = std::chrono::days(30);
  std::optional<RootCa> root = CreateRootCa(shortLived);
  ASSERT_TRUE(root);
  CertPtr leaf = IssueLeaf("example.com", leafKey_.get(), root->cert.get(), root->key.get());
  ASSERT_TRUE(leaf);
  EXPECT_LE(ASN1_TIME_compare(X509_get0_notAfter(leaf.get()), X509_get0_notAfter(root->cert.get())),
            0);
  EXPECT_EQ(VerifyServerChain(leaf.get(), root->cert.get(), "example.com"), X509_V_OK);
}

TEST_F(LeafTest, RefusesAnExpiredRootAndAForeignKey) {
  // The same root, re-signed with an end in the past.
  X509* expired = X509_dup(root_->cert.get());
  X509_gmtime_adj(X509_getm_notBefore(expired), -10 * 86400);
  X509_gmtime_adj(X509_getm_notAfter(expired), -86400);
  X509_sign(expired, root_->key.get(), EVP_sha256());
  std::string error;
  EXPECT_FALSE(IssueLeaf("example.com", leafKey_.get(), expired, root_->key.get(), &error));
  EXPECT_NE(error.find("expired"), std::string::npos) << error;
  X509_free(expired);

  std::optional<RootCa> other = CreateRootCa();
  ASSERT_TRUE(other);
  error.clear();
  EXPECT_FALSE(IssueLeaf("example.com", leafKey_.get(), root_->cert.get(), other->key.get(), &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(LeafTest, SignsWithAnRsaRootToo) {
  RootOptions rsa;
  rsa.keyKind = KeyKind::Rsa2048;
  std::optional<RootCa> root = CreateRootCa(rsa);
  ASSERT_TRUE(root);
  KeyPtr rsaLeafKey = GenerateKey(KeyKind::Rsa2048);
  for (EVP_PKEY* key : {leafKey_.get(), rsaLeafKey.get()}) {
    CertPtr leaf = IssueLeaf("rsa.test", key, root->cert.get(), root->key.get());
    ASSERT_TRUE(leaf);
    EXPECT_EQ(VerifyServerChain(leaf.get(), root->cert.get(), "rsa.test"), X509_V_OK);
  }
}

}  // namespace
}  // namespace veltrox::bc
