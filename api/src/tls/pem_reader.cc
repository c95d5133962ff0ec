#include "tls/pem_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "main/lossy_utf8.h"

namespace stavora::tls {
namespace {

using main::ErrorKind;
using main::StartupError;

constexpr std::string_view begin_prefix = "-----BEGIN ";
constexpr std::string_view end_prefix = "-----END ";
constexpr std::string_view dashes = "-----";

StartupError invalid_data(std::string_view payload) {
  return StartupError::custom(ErrorKind::InvalidData, payload);
}

// Labels and lines may hold stray bytes; shown text never does.
std::string lossy_utf8(std::string_view bytes) {
  return main::encode_utf8(main::decode_utf8_lossy(bytes));
}

std::optional<PemKind> kind_of_label(std::string_view label) {
  if (label == "CERTIFICATE") return PemKind::Certificate;
  if (label == "PUBLIC KEY") return PemKind::PublicKey;
  if (label == "RSA PRIVATE KEY") return PemKind::RsaPrivateKey;
  if (label == "PRIVATE KEY") return PemKind::PrivateKey;
  if (label == "EC PRIVATE KEY") return PemKind::EcPrivateKey;
  if (label == "X509 CRL") return PemKind::Crl;
  if (label == "CERTIFICATE REQUEST") return PemKind::CertificateRequest;
  return std::nullopt;
}

// The label of a begin line, or nothing when the line does not close with exactly five
// dashes. Spaces and line ends after the dashes are ignored; so are spaces between them,
// which is lenient but harmless: the label still has to match the end line.
std::optional<std::string_view> begin_line_label(std::string_view line) {
  std::size_t trailing_dashes = 0;
  std::size_t label_end = line.size();
  for (std::size_t i = line.size(); i-- > 0;) {
    const char c = line[i];
    if (c == '-') {
      ++trailing_dashes;
      label_end = i;
    } else if (c != '\n' && c != '\r' && c != ' ') {
      break;
    }
  }
  // The space of "-----BEGIN " stops the scan at the latest, so label_end >= its length.
  if (trailing_dashes != 5) return std::nullopt;
  return line.substr(begin_prefix.size(), label_end - begin_prefix.size());
}

// Values of the base64 alphabet; the rest are markers.
constexpr int pad_symbol = 64;
constexpr int space_symbol = 65;
constexpr int invalid_symbol = 66;

int symbol_value(unsigned char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  switch (c) {
    case '+': return 62;
    case '/': return 63;
    case '=': return pad_symbol;
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r': return space_symbol;
    default: return invalid_symbol;
  }
}

// A file descriptor closed on every path out of the reading functions.
class FileHandle {
 public:
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&&) = delete;
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

std::expected<FileHandle, StartupError> open_for_reading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(StartupError::os(errno));
  return FileHandle(fd);
}

std::expected<std::string, StartupError> read_to_end(const FileHandle& file) {
  std::string contents;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(file.fd(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(StartupError::os(errno));
    }
    if (got == 0) return contents;
    contents.append(buffer, static_cast<std::size_t>(got));
  }
}

// Keeps key material from lingering in freed heap memory.
void wipe(std::string& secret) noexcept {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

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

std::expected<std::optional<PemSection>, StartupError> PemReader::next() {
  std::optional<std::string_view> label;  // set while inside a section
  std::string end_line;
  std::string body;
  // The body may hold a private key.
  struct Wipe {
    std::string& text;
    ~Wipe() { wipe(text); }
  } wipe_body{body};

  for (;;) {
    if (rest_.empty()) {
      if (!label) return std::nullopt;
      return std::unexpected(
          invalid_data("section end " + main::quoted(lossy_utf8(end_line)) + " missing"));
    }
    const std::size_t line_end = rest_.find_first_of("\r\n");
    const std::size_t line_length =
        line_end == std::string_view::npos ? rest_.size() : line_end + 1;
    const std::string_view line = rest_.substr(0, line_length);
    rest_.remove_prefix(line_length);

    if (line.starts_with(begin_prefix)) {
      label = begin_line_label(line);
      if (!label) {
        rest_ = {};
        return std::unexpected(
            invalid_data("illegal section start: " + main::quoted(lossy_utf8(line))));
      }
      end_line = std::string(end_prefix) + std::string(*label) + std::string(dashes);
      continue;
    }

    if (label && line.starts_with(end_line)) {
      const std::optional<PemKind> kind = kind_of_label(*label);
      if (!kind) {
        label.reset();
        body.clear();
        continue;
      }
      std::string der((body.size() + 3) / 4 * 3, '\0');
      auto decoded = decode_base64(
          body, std::span(reinterpret_cast<unsigned char*>(der.data()), der.size()));
      if (!decoded) {
        wipe(der);
        rest_ = {};
        return std::unexpected(invalid_data(decoded.error()));
      }
      der.resize(*decoded);
      return PemSection{*kind, std::move(der)};
    }

    if (label) body.append(line);
  }
}

std::expected<std::size_t, std::string> decode_base64(std::string_view body,
                                                      std::span<unsigned char> out) {
  // A block gathers up to eight symbols, 48 bits, from the top bit down.
  std::uint64_t block = 0;
  int symbols = 0;
  unsigned pad_positions = 0;  // bit i set: the block's symbol i was '='
  std::size_t written = 0;

  auto emit = [&](int bytes) {
    if (out.size() - written < static_cast<std::size_t>(bytes)) return false;
    for (int i = 0; i < bytes; ++i) {
      out[written++] = static_cast<unsigned char>(block >> (40 - 8 * i));
    }
    return true;
  };

  for (const char ch : body) {
    const auto c = static_cast<unsigned char>(ch);
    const int value = symbol_value(c);
    if (value == space_symbol) continue;
    if (value == invalid_symbol) {
      return std::unexpected("InvalidCharacter(" + std::to_string(c) + ")");
    }
    if (symbols == 8) {
      if (pad_positions != 0) return std::unexpected("PrematurePadding");
      if (!emit(6)) return std::unexpected("InsufficientOutputSpace");
      block = 0;
      symbols = 0;
    }
    if (value == pad_symbol) {
      pad_positions |= 1u << symbols;
    } else {
      block |= static_cast<std::uint64_t>(value) << (42 - 6 * symbols);
    }
    ++symbols;
  }

  // The last block: when it has more than four symbols, its first four are three bytes and
  // may hold no '='.
  if (symbols > 4) {
    if ((pad_positions & 0xF) != 0) return std::unexpected("PrematurePadding");
    if (!emit(3)) return std::unexpected("InsufficientOutputSpace");
    block <<= 24;
    pad_positions >>= 4;
    symbols -= 4;
  }
  // What is left: nothing, or a group of four with up to two trailing pads, or one cut to
  // two or three symbols.
  int tail_bytes = -1;
  switch (symbols) {
    case 0: tail_bytes = 0; break;
    case 2: tail_bytes = pad_positions == 0 ? 1 : -1; break;
    case 3: tail_bytes = pad_positions == 0 ? 2 : -1; break;
    case 4:
      if (pad_positions == 0b0000) tail_bytes = 3;
      if (pad_positions == 0b1000) tail_bytes = 2;
      if (pad_positions == 0b1100) tail_bytes = 1;
      break;
    default: break;
  }
  if (tail_bytes < 0) return std::unexpected("InvalidTrailingPadding");
  if (!emit(tail_bytes)) return std::unexpected("InsufficientOutputSpace");
  return written;
}

std::expected<std::vector<std::string>, StartupError> certificate_chain_from_pem(
    std::string_view text) {
  std::vector<std::string> chain;
  PemReader reader(text);
  for (;;) {
    auto section = reader.next();
    if (!section) return std::unexpected(std::move(section.error()));
    if (!*section) return chain;
    if ((*section)->kind == PemKind::Certificate) {
      chain.push_back(std::move((*section)->der));
    } else {
      wipe((*section)->der);
    }
  }
}

StartupError no_private_key_error() {
  return invalid_data(R"(no PKCS#8 private key (a "PRIVATE KEY" section) found in the key file)");
}

std::expected<std::string, StartupError> private_key_from_pem(std::string_view text) {
  PemReader reader(text);
  for (;;) {
    auto section = reader.next();
    if (!section) return std::unexpected(std::move(section.error()));
    if (!*section) return std::unexpected(no_private_key_error());
    if ((*section)->kind == PemKind::PrivateKey) return std::move((*section)->der);
    wipe((*section)->der);
  }
}

std::expected<std::string, StartupError> read_file(const std::string& path) {
  auto file = open_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_to_end(*file);
}

std::expected<std::vector<std::string>, StartupError> read_certificate_chain(
    const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return certificate_chain_from_pem(*text);
}

std::expected<std::string, StartupError> read_private_key(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto key = private_key_from_pem(*text);
  wipe(*text);
  return key;
}

std::expected<IdentityPem, StartupError> read_identity_files(const std::string& cert_path,
                                                             const std::string& key_path) {
  auto cert_file = open_for_reading(cert_path);
  if (!cert_file) return std::unexpected(std::move(cert_file.error()));
  auto key_file = open_for_reading(key_path);
  if (!key_file) return std::unexpected(std::move(key_file.error()));

  auto cert_text = read_to_end(*cert_file);
  if (!cert_text) return std::unexpected(std::move(cert_text.error()));
  auto chain = certificate_chain_from_pem(*cert_text);
  if (!chain) return std::unexpected(std::move(chain.error()));

  auto key_text = read_to_end(*key_file);
  if (!key_text) return std::unexpected(std::move(key_text.error()));
  auto key = private_key_from_pem(*key_text);
  wipe(*key_text);
  if (!key) return std::unexpected(std::move(key.error()));
  return IdentityPem{std::move(*chain), std::move(*key)};
}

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
