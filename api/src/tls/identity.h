// The TLS listener's identity as OpenSSL objects: the private key, loaded from its PKCS#8 DER
// and checked to be of a supported algorithm, and the certificate chain, checked to belong
// to that key. Built once at start-up, before the TLS configuration.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/startup_error.h"

namespace stavora::tls {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The certificate chain and private key the TLS configuration is built from, owned here for
// as long as the configuration is being built (an SSL_CTX takes its own references).
class LoadedIdentity {
 public:
  LoadedIdentity(EvpPkeyPtr key, std::vector<X509Ptr> chain) noexcept
      : key_(std::move(key)), chain_(std::move(chain)) {}

  EVP_PKEY* key() const noexcept { return key_.get(); }
  X509* end_entity() const noexcept { return chain_.front().get(); }
  // The certificates sent behind the end-entity one, in file order.
  std::span<const X509Ptr> intermediates() const noexcept {
    return std::span<const X509Ptr>(chain_).subspan(1);
  }

 private:
  EvpPkeyPtr key_;
  std::vector<X509Ptr> chain_;  // never empty; the end-entity certificate first
};

// Loads the key, then checks the chain against it, failing with the first of:
//   General("failed to parse private key as RSA, ECDSA, or EdDSA"): the key is not a PKCS#8
//     RSA key of 2048 to 8192 bits, ECDSA key on P-256 or P-384, or Ed25519 key, or is not
//     internally consistent;
//   NoCertificatesPresented: the chain is empty;
//   InvalidCertificate(BadEncoding): the end-entity certificate is not one whole DER
//     certificate;
//   InconsistentKeys(KeyMismatch): the certificate's SubjectPublicKeyInfo differs from the
//     key's;
//   InvalidCertificate(BadEncoding): a certificate behind the end-entity one does not parse
//     (OpenSSL can only send certificates it has parsed).
std::expected<LoadedIdentity, common::StartupError> load_identity(
    std::span<const std::string> chain_der, std::string_view key_der);

}  // namespace stavora::tls
