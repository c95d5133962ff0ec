// Keys and certificates made by OpenSSL while the tests run, for the tests of the TLS
// identity and configuration.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "tls/identity.h"

namespace stavora::tls::testing_certificates {

// Generates keys and short-lived certificates in memory and encodes them as DER strings. The
// generators return owned keys, while make_certificate borrows raw key pointers to fill in and
// sign a certificate. self_signed passes it one key in both roles, and the two encoders yield
// bytes a test can load as an identity.
inline EvpPkeyPtr generate_rsa(unsigned bits) {
  return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}
inline EvpPkeyPtr generate_ec(const char* curve) {
  return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
}
inline EvpPkeyPtr generate(const char* type) {
  return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
}

// A certificate for `subject_key` named `subject`, signed by `issuer_key` named `issuer`.
inline X509Ptr make_certificate(EVP_PKEY* subject_key, const char* subject,
                                EVP_PKEY* issuer_key, const char* issuer) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Offsets are in seconds from now, so the certificate is valid for one hour.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  auto set_name = [](X509_NAME* name, const char* cn) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
  };
  // The getters return the certificate's own name objects, so the lambda edits them in place.
  set_name(X509_get_subject_name(cert.get()), subject);
  set_name(X509_get_issuer_name(cert.get()), issuer);
  X509_set_pubkey(cert.get(), subject_key);
  // Ed25519 signs without a separate digest.
  const EVP_MD* digest = EVP_PKEY_get_base_id(issuer_key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  // Signing comes last because the signature covers the fields set above. A result of 0 fails the
  // test but does not stop it.
  EXPECT_GT(X509_sign(cert.get(), issuer_key, digest), 0);
  return cert;
}

inline X509Ptr self_signed(EVP_PKEY* key) {
  return make_certificate(key, "localhost", key, "localhost");
}

inline std::string der_of(X509* cert) {
  // Given a null pointer, i2d_X509 allocates the buffer, which must be released with OPENSSL_free
  // after copying.
  unsigned char* data = nullptr;
  const int length = i2d_X509(cert, &data);
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(length));
  OPENSSL_free(data);
  return der;
}

inline std::string pkcs8_der_of(EVP_PKEY* key) {
  // The PKCS#8 wrapper is unencrypted and records the key's algorithm beside it.
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      EVP_PKEY2PKCS8(key), &PKCS8_PRIV_KEY_INFO_free);
  unsigned char* data = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &data);
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(length));
  OPENSSL_free(data);
  return der;
}

}  // namespace stavora::tls::testing_certificates
