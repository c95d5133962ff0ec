// Reads the TLS listener's identity files at start-up: the certificate chain and the PKCS#8
// private key from their PEM files (RFC 7468 text, decoded here so that every malformed file
// gets its exact start-up error). tls/identity.h loads the DER they hold.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/startup_error.h"

namespace stavora::tls {

// The section labels the reader decodes. A section with any other label is skipped without
// looking at its body; a section with one of these labels is always decoded, so a broken
// body there is an error even when the caller is looking for another kind.
enum class PemKind {
  Certificate,         // "CERTIFICATE"
  PublicKey,           // "PUBLIC KEY"
  RsaPrivateKey,       // "RSA PRIVATE KEY" (PKCS#1)
  PrivateKey,          // "PRIVATE KEY" (PKCS#8)
  EcPrivateKey,        // "EC PRIVATE KEY" (SEC1)
  Crl,                 // "X509 CRL"
  CertificateRequest,  // "CERTIFICATE REQUEST"
};

struct PemSection {
  PemKind kind;
  std::string der;
};

// Walks the sections of one PEM file's bytes in file order.
//
// Lines end at a line feed or at a carriage return, so LF, CRLF and CR files all read the
// same (in a CRLF file the quoted begin line of an error ends in "\r"). A begin line is
// "-----BEGIN " + label + exactly five dashes, with trailing spaces and line ends ignored;
// the section ends at the first line that starts with "-----END " + label + "-----". Text
// outside sections is skipped. A begin line met inside an open section starts the new
// label but keeps the body read so far, so the section whose end line is missing spoils the
// next one (which then fails to decode or to load) instead of vanishing unnoticed.
//
// Errors are the start-up error values of a malformed file, all Custom { kind: InvalidData }:
//   "illegal section start: " + the begin line quoted, line ending included;
//   "section end " + the expected end line quoted + " missing", when the file ends inside;
//   a base64 fault of the body: InvalidCharacter(byte), PrematurePadding,
//   InvalidTrailingPadding or InsufficientOutputSpace.
// After an error the reader yields nothing more.
class PemReader {
 public:
  explicit PemReader(std::string_view text) noexcept : rest_(text) {}

  // The next decoded section, or std::nullopt at the end of the text.
  std::expected<std::optional<PemSection>, common::StartupError> next();

 private:
  std::string_view rest_;
};

// Decodes a PEM section body. Whitespace (space, \t, \n, \v, \f, \r) may appear anywhere.
// The symbols are taken in blocks of eight (six bytes): a '=' inside a block that more
// symbols follow is PrematurePadding, reported when the first symbol of the next block
// arrives, so an invalid character later in the same block is reported first. The last
// block may end in one or two '=' or be shortened to 2 or 3 symbols; any other ending is
// InvalidTrailingPadding. Unused low bits of the last symbol are not checked. `out` must
// hold ((body size + 3) / 4) * 3 bytes to be sure of room, otherwise the decoder stops with
// InsufficientOutputSpace. Returns the number of bytes written, or the fault's name.
std::expected<std::size_t, std::string> decode_base64(std::string_view body,
                                                      std::span<unsigned char> out);

// The DER of every "CERTIFICATE" section of a certificate file's text, in file order. Any
// PEM error in the file is fatal. A file without certificates gives an empty chain.
std::expected<std::vector<std::string>, common::StartupError> certificate_chain_from_pem(
    std::string_view text);

// The DER of the first "PRIVATE KEY" section of a key file's text. PEM errors before that
// section are fatal; what follows it is not read. PKCS#1 and SEC1 keys are skipped; a file
// without a PKCS#8 key gives the error no_private_key_error() describes.
std::expected<std::string, common::StartupError> private_key_from_pem(std::string_view text);

// Custom { kind: InvalidData, error: "no PKCS#8 private key (a \"PRIVATE KEY\" section)
// found in the key file" }
common::StartupError no_private_key_error();

// The whole contents of a file; failures to open or read it are Os errors (a missing file is
// code 2, NotFound; a directory fails at the read with code 21, IsADirectory).
std::expected<std::string, common::StartupError> read_file(const std::string& path);

std::expected<std::vector<std::string>, common::StartupError> read_certificate_chain(
    const std::string& path);
std::expected<std::string, common::StartupError> read_private_key(const std::string& path);

struct IdentityPem {
  std::vector<std::string> chain_der;
  std::string key_der;
};

// Both files in the order start-up uses them: open the certificate file, then the key file,
// then read the chain, then the key. So a missing key file is reported before a malformed
// certificate file.
std::expected<IdentityPem, common::StartupError> read_identity_files(const std::string& cert_path,
                                                                   const std::string& key_path);

}  // namespace stavora::tls
