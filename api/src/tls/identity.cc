#include "tls/identity.h"

#include <utility>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>

namespace stavora::tls {
namespace {

using common::StartupError;

StartupError rendered(const char* text) { return StartupError::rendered(text); }

StartupError unsupported_key() {
  return rendered(R"(General("failed to parse private key as RSA, ECDSA, or EdDSA"))");
}

StartupError bad_certificate() { return rendered("InvalidCertificate(BadEncoding)"); }

// RSA keys outside this range are refused, as by the common TLS stacks: smaller ones are too
// weak, larger ones make every handshake needlessly slow.
constexpr int min_rsa_bits = 2048;
constexpr int max_rsa_bits = 8192;

bool is_supported_curve(EVP_PKEY* key) {
  char name[64];
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &length) != 1) return false;
  int nid = OBJ_sn2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  return nid == NID_X9_62_prime256v1 || nid == NID_secp384r1;
}

bool is_supported_key(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: {
      const int bits = EVP_PKEY_get_bits(key);
      if (bits < min_rsa_bits || bits > max_rsa_bits) return false;
      break;
    }
    case EVP_PKEY_EC:
      if (!is_supported_curve(key)) return false;
      break;
    case EVP_PKEY_ED25519: break;
    default: return false;
  }
  // A key whose private and public halves disagree would only fail later, at a handshake.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), &EVP_PKEY_CTX_free);
  return context != nullptr && EVP_PKEY_pairwise_check(context.get()) == 1;
}

std::expected<EvpPkeyPtr, StartupError> load_private_key(std::string_view der) {
  auto data = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = data + der.size();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &data, static_cast<long>(der.size())),
      &PKCS8_PRIV_KEY_INFO_free);
  if (info == nullptr || data != end) return std::unexpected(unsupported_key());
  EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (key == nullptr || !is_supported_key(key.get())) return std::unexpected(unsupported_key());
  return key;
}

// One whole DER certificate, with nothing after it.
X509Ptr parse_certificate(std::string_view der) {
  auto data = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = data + der.size();
  X509Ptr cert(d2i_X509(nullptr, &data, static_cast<long>(der.size())));
  if (cert != nullptr && data != end) cert.reset();
  return cert;
}

std::string subject_public_key_info(X509* cert) {
  std::string out;
  const X509_PUBKEY* info = X509_get_X509_PUBKEY(cert);
  const int length = info == nullptr ? -1 : i2d_X509_PUBKEY(info, nullptr);
  if (length <= 0) return out;
  out.resize(static_cast<std::size_t>(length));
  auto cursor = reinterpret_cast<unsigned char*>(out.data());
  if (i2d_X509_PUBKEY(info, &cursor) != length) out.clear();
  return out;
}

std::string subject_public_key_info(EVP_PKEY* key) {
  std::string out;
  const int length = i2d_PUBKEY(key, nullptr);
  if (length <= 0) return out;
  out.resize(static_cast<std::size_t>(length));
  auto cursor = reinterpret_cast<unsigned char*>(out.data());
  if (i2d_PUBKEY(key, &cursor) != length) out.clear();
  return out;
}

std::expected<LoadedIdentity, StartupError> check_chain(std::span<const std::string> chain_der,
                                                        EvpPkeyPtr key) {
  if (chain_der.empty()) return std::unexpected(rendered("NoCertificatesPresented"));
  std::vector<X509Ptr> chain;
  chain.reserve(chain_der.size());
  chain.push_back(parse_certificate(chain_der.front()));
  if (chain.front() == nullptr) return std::unexpected(bad_certificate());
  // The certificate's key info as written in it against the one the private key implies:
  // equal bytes, so the two encode the same public key the same way.
  const std::string certified = subject_public_key_info(chain.front().get());
  if (certified.empty() || certified != subject_public_key_info(key.get())) {
    return std::unexpected(rendered("InconsistentKeys(KeyMismatch)"));
  }
  for (const std::string& der : chain_der.subspan(1)) {
    chain.push_back(parse_certificate(der));
    if (chain.back() == nullptr) return std::unexpected(bad_certificate());
  }
  return LoadedIdentity(std::move(key), std::move(chain));
}

}  // namespace

std::expected<LoadedIdentity, StartupError> load_identity(std::span<const std::string> chain_der,
                                                          std::string_view key_der) {
  auto key = load_private_key(key_der);
  auto identity = key ? check_chain(chain_der, std::move(*key))
                      : std::expected<LoadedIdentity, StartupError>(std::unexpected(key.error()));
  // Failed parses leave their reasons queued; later TLS calls must not mistake them for theirs.
  ERR_clear_error();
  return identity;
}

}  // namespace stavora::tls
