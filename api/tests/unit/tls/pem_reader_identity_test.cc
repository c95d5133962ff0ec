// Reading the identity files from disk and loading them, with keys and certificates made by
// OpenSSL while the tests run.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "tls/identity.h"
#include "tls/pem_reader.h"
#include "test_certificates.h"

namespace stavora::tls {
namespace {

using namespace testing_certificates;

template <typename T>
std::string rendering_of(const std::expected<T, common::StartupError>& result) {
  return result ? std::string("<no error>") : result.error().rendering();
}

// The PKCS#8 form of `key` with its parameter `name` (a number) changed, or with the public
// point of `donor` (same curve): keys whose private and public halves do not belong together.
std::string pkcs8_der_of_broken(EVP_PKEY* key, const char* name, EVP_PKEY* donor = nullptr) {
  OSSL_PARAM* params = nullptr;
  EXPECT_EQ(EVP_PKEY_todata(key, EVP_PKEY_KEYPAIR, &params), 1);
  OSSL_PARAM* param = OSSL_PARAM_locate(params, name);
  EXPECT_NE(param, nullptr);
  if (donor != nullptr) {
    unsigned char point[256];
    size_t length = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(donor, name, point, sizeof point, &length), 1);
    EXPECT_EQ(OSSL_PARAM_set_octet_string(param, point, length), 1);
  } else {
    BIGNUM* number = nullptr;
    EXPECT_EQ(OSSL_PARAM_get_BN(param, &number), 1);
    BN_add_word(number, 2);
    EXPECT_EQ(OSSL_PARAM_set_BN(param, number), 1);
    BN_free(number);
  }
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY* broken = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(context.get()), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(context.get(), &broken, EVP_PKEY_KEYPAIR, params), 1);
  OSSL_PARAM_free(params);
  EvpPkeyPtr owned(broken);
  return pkcs8_der_of(owned.get());
}

// Writes PEM text the way the openssl tools do.
template <typename Write>
std::string pem_text(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  EXPECT_EQ(write(bio.get()), 1);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

std::string pem_of(X509* cert) {
  return pem_text([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}
// "PRIVATE KEY" (PKCS#8)
std::string pkcs8_pem_of(EVP_PKEY* key) {
  return pem_text([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}
// "RSA PRIVATE KEY" or "EC PRIVATE KEY"
std::string traditional_pem_of(EVP_PKEY* key) {
  return pem_text([&](BIO* bio) {
    return PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// Keys are made once: RSA generation is slow under the sanitizers.
class PemIdentityTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = generate_rsa(2048).release();
    p256_ = generate_ec("P-256").release();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(rsa_);
    EVP_PKEY_free(p256_);
  }
  static EVP_PKEY* rsa_;
  static EVP_PKEY* p256_;
};
EVP_PKEY* PemIdentityTest::rsa_ = nullptr;
EVP_PKEY* PemIdentityTest::p256_ = nullptr;

TEST_F(PemIdentityTest, LoadsEachSupportedKeyFromOpensslPem) {
  EvpPkeyPtr p384 = generate_ec("P-384");
  EvpPkeyPtr ed25519 = generate("ED25519");
  for (EVP_PKEY* key : {rsa_, p256_, p384.get(), ed25519.get()}) {
    SCOPED_TRACE(EVP_PKEY_get0_type_name(key));
    X509Ptr cert = self_signed(key);
    auto chain = certificate_chain_from_pem(pem_of(cert.get()));
    auto key_der = private_key_from_pem(pkcs8_pem_of(key));
    ASSERT_TRUE(chain) << chain.error().rendering();
    ASSERT_TRUE(key_der) << key_der.error().rendering();
    ASSERT_EQ(chain->size(), 1u);
    EXPECT_EQ(chain->front(), der_of(cert.get()));
    EXPECT_EQ(*key_der, pkcs8_der_of(key));

    auto identity = load_identity(*chain, *key_der);
    ASSERT_TRUE(identity) << identity.error().rendering();
    EXPECT_EQ(EVP_PKEY_eq(identity->key(), key), 1);
    EXPECT_EQ(X509_cmp(identity->end_entity(), cert.get()), 0);
    EXPECT_TRUE(identity->intermediates().empty());
  }
}

TEST_F(PemIdentityTest, RefusesOtherKeysBeforeLookingAtTheChain) {
  const char* refused = R"r(General("failed to parse private key as RSA, ECDSA, or EdDSA"))r";
  EvpPkeyPtr p521 = generate_ec("P-521");
  EvpPkeyPtr ed448 = generate("ED448");
  EvpPkeyPtr x25519 = generate("X25519");
  EvpPkeyPtr rsa1024 = generate_rsa(1024);
  unsigned char* pkcs1 = nullptr;
  const int pkcs1_length = i2d_PrivateKey(rsa_, &pkcs1);
  const std::string pkcs1_der(reinterpret_cast<char*>(pkcs1), static_cast<size_t>(pkcs1_length));
  OPENSSL_free(pkcs1);

  struct Case {
    const char* name;
    std::string key_der;
  };
  const Case cases[] = {
      {"P-521", pkcs8_der_of(p521.get())},
      {"Ed448", pkcs8_der_of(ed448.get())},
      {"X25519", pkcs8_der_of(x25519.get())},
      {"RSA 1024", pkcs8_der_of(rsa1024.get())},
      {"RSA with a wrong private exponent", pkcs8_der_of_broken(rsa_, OSSL_PKEY_PARAM_RSA_D)},
      {"P-256 with another key's public point",
       pkcs8_der_of_broken(p256_, OSSL_PKEY_PARAM_PUB_KEY, generate_ec("P-256").get())},
      {"PKCS#1 under the PKCS#8 label", pkcs1_der},
      {"PKCS#8 with a byte after it", pkcs8_der_of(p256_) + '\0'},
      {"garbage", "not a key"},
      {"empty", ""},
  };
  // The certificate is of another key as well: the key is judged first.
  const std::vector<std::string> chain{der_of(self_signed(rsa_).get())};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rendering_of(load_identity(chain, c.key_der)), refused);
    EXPECT_EQ(rendering_of(load_identity({}, c.key_der)), refused);
  }
}

TEST_F(PemIdentityTest, ChecksTheChainAgainstTheKeyInOrder) {
  const std::string key = pkcs8_der_of(p256_);
  const std::string good = der_of(self_signed(p256_).get());
  const std::string other_key = der_of(self_signed(rsa_).get());
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    const char* rendering;
  };
  const Case cases[] = {
      {"no certificate", {}, "NoCertificatesPresented"},
      {"end-entity not DER", {"garbage", good}, "InvalidCertificate(BadEncoding)"},
      {"end-entity with bytes after it", {good + '\0'}, "InvalidCertificate(BadEncoding)"},
      {"end-entity cut short", {good.substr(0, good.size() - 1)}, "InvalidCertificate(BadEncoding)"},
      {"end-entity of another key", {other_key, good}, "InconsistentKeys(KeyMismatch)"},
      {"mismatch is found before a bad intermediate", {other_key, "garbage"}, "InconsistentKeys(KeyMismatch)"},
      {"intermediate not DER", {good, "garbage"}, "InvalidCertificate(BadEncoding)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rendering_of(load_identity(c.chain, key)), c.rendering);
  }
}

TEST_F(PemIdentityTest, KeepsTheIntermediatesInFileOrder) {
  X509Ptr root = self_signed(rsa_);
  EvpPkeyPtr intermediate_key = generate_ec("P-384");
  X509Ptr intermediate = make_certificate(intermediate_key.get(), "intermediate", rsa_, "localhost");
  X509Ptr leaf = make_certificate(p256_, "leaf", intermediate_key.get(), "intermediate");

  auto chain = certificate_chain_from_pem(pem_of(leaf.get()) + "\n" + pem_of(intermediate.get()) +
                                          pem_of(root.get()));
  ASSERT_TRUE(chain) << chain.error().rendering();
  auto identity = load_identity(*chain, pkcs8_der_of(p256_));
  ASSERT_TRUE(identity) << identity.error().rendering();
  EXPECT_EQ(X509_cmp(identity->end_entity(), leaf.get()), 0);
  ASSERT_EQ(identity->intermediates().size(), 2u);
  EXPECT_EQ(X509_cmp(identity->intermediates()[0].get(), intermediate.get()), 0);
  EXPECT_EQ(X509_cmp(identity->intermediates()[1].get(), root.get()), 0);
}

// Files on disk, in a directory of their own.
class PemIdentityFilesTest : public PemIdentityTest {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "pem_reader_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const char* name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string missing() const { return (dir_ / "missing.pem").string(); }

  std::filesystem::path dir_;
};

TEST_F(PemIdentityFilesTest, ReadsAChainAndKeyWrittenByOpenssl) {
  X509Ptr cert = self_signed(p256_);
  // SEC1 first: only the PKCS#8 section is the key.
  const std::string key_path = write("key.pem", traditional_pem_of(p256_) + pkcs8_pem_of(p256_));
  const std::string cert_path = write("cert.pem", pem_of(cert.get()));

  auto files = read_identity_files(cert_path, key_path);
  ASSERT_TRUE(files) << files.error().rendering();
  EXPECT_EQ(files->chain_der, std::vector<std::string>{der_of(cert.get())});
  EXPECT_EQ(files->key_der, pkcs8_der_of(p256_));
  EXPECT_TRUE(load_identity(files->chain_der, files->key_der));

  EXPECT_EQ(read_certificate_chain(cert_path), files->chain_der);
  EXPECT_EQ(read_private_key(key_path), files->key_der);
}

TEST_F(PemIdentityFilesTest, FileFailuresAndTheirOrder) {
  const char* not_found = R"r(Os { code: 2, kind: NotFound, message: "No such file or directory" })r";
  const char* is_directory = R"r(Os { code: 21, kind: IsADirectory, message: "Is a directory" })r";
  const std::string good_cert = write("cert.pem", pem_of(self_signed(rsa_).get()));
  const std::string good_key = write("key.pem", pkcs8_pem_of(rsa_));
  const std::string bad_cert = write("bad_cert.pem", "-----BEGIN CERTIFICATE-----\nTWFu\n");
  const std::string rsa_only_key = write("rsa_key.pem", traditional_pem_of(rsa_));
  const std::string section_missing =
      R"r(Custom { kind: InvalidData, error: "section end \"-----END CERTIFICATE-----\" missing" })r";

  EXPECT_EQ(rendering_of(read_certificate_chain(missing())), not_found);
  EXPECT_EQ(rendering_of(read_private_key(missing())), not_found);
  EXPECT_EQ(rendering_of(read_certificate_chain(dir_.string())), is_directory);

  struct Case {
    const char* name;
    std::string cert_path;
    std::string key_path;
    std::string rendering;
  };
  const Case cases[] = {
      {"missing certificate file", missing(), good_key, not_found},
      // Both files are opened before either is read.
      {"missing key file beats a malformed certificate file", bad_cert, missing(), not_found},
      {"malformed certificate file beats a key file without a key", bad_cert, rsa_only_key, section_missing},
      {"a directory opens but cannot be read", dir_.string(), good_key, is_directory},
      {"key file without a PKCS#8 key", good_cert, rsa_only_key, no_private_key_error().rendering()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rendering_of(read_identity_files(c.cert_path, c.key_path)), c.rendering);
  }
}

}  // namespace
}  // namespace stavora::tls
