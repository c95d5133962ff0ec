/*
 * Turns PEM files into DER bytes for the TLS identity. The file functions open and read a path,
 * then pass the text to a `PemReader`, whose `next` yields one section per call with its body
 * already run through `decode_base64`. The reader only holds a view of the unread text, so that
 * text must outlive it. Callers loop until `next` reports the end or an error, keep the kinds they
 * want and wipe the rest. Errors travel up unchanged as `StartupError`.
 */
#include "tls/pem_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include <openssl/crypto.h>

#include "common/unique_fd.h"
#include "common/utf8.h"

namespace stavora::tls {
namespace {

using common::ErrorKind;
using common::StartupError;

constexpr std::string_view begin_prefix = "-----BEGIN ";
constexpr std::string_view end_prefix = "-----END ";
constexpr std::string_view dashes = "-----";

StartupError invalid_data(std::string_view payload) {
  return StartupError::custom(ErrorKind::InvalidData, payload);
}

// Labels and lines may hold stray bytes; shown text never does.
std::string lossy_utf8(std::string_view bytes) {
  return common::to_valid_utf8_lossy(bytes);
}

// Labels match exactly, including case. Nothing is returned for others, such as "ENCRYPTED PRIVATE
// KEY", and `next` then skips the section.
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
  // Scans backwards, so `label_end` ends up on the first of the closing dashes. For "-----BEGIN
  // PRIVATE KEY-----" it is 22, and the 11 characters from offset 11 are the label.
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

// Alphabet symbols give 0 to 63, so 'a' is 26; the decoder tells the markers apart by being 64 or
// more.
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

std::expected<common::UniqueFd, StartupError> open_for_reading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(StartupError::os(errno));
  return common::UniqueFd(fd);
}

std::expected<std::string, StartupError> read_to_end(const common::UniqueFd& file) {
  std::string contents;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(file.fd(), buffer, sizeof buffer);
    if (got < 0) {
      // A signal may interrupt the read before any data arrives; that is no failure, so the read
      // is repeated.
      if (errno == EINTR) continue;
      return std::unexpected(StartupError::os(errno));
    }
    if (got == 0) return contents;
    contents.append(buffer, static_cast<std::size_t>(got));
  }
}

// Keeps key material from lingering in freed heap memory.
void wipe(std::string& secret) noexcept {
  // Unlike a plain memset, this call is not optimised away when the string is about to be freed.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace

std::expected<std::optional<PemSection>, StartupError> PemReader::next() {
  std::optional<std::string_view> label;  // set while inside a section
  std::string end_line;
  std::string body;
  // The body may hold a private key.
  struct Wipe {
    // Declared after `body`, so it is destroyed first and clears the text before the string
    // releases it, whichever return is taken.
    std::string& text;
    ~Wipe() { wipe(text); }
  } wipe_body{body};

  for (;;) {
    if (rest_.empty()) {
      // Running out of text is the normal end outside a section, but an error inside one.
      if (!label) return std::nullopt;
      return std::unexpected(
          invalid_data("section end " + common::quoted(lossy_utf8(end_line)) + " missing"));
    }
    // A line ends after the first '\r' or '\n' and keeps that character. With "\r\n" the '\n'
    // becomes a line of its own, which the decoder skips as white space.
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
            invalid_data("illegal section start: " + common::quoted(lossy_utf8(line))));
      }
      end_line = std::string(end_prefix) + std::string(*label) + std::string(dashes);
      continue;
    }

    // Only the end line of the open label closes the section, and text behind its dashes is
    // ignored. An end line with another label is gathered as body, where its '-' is later refused
    // as InvalidCharacter(45).
    if (label && line.starts_with(end_line)) {
      const std::optional<PemKind> kind = kind_of_label(*label);
      // The body of an unknown section is dropped undecoded, so bad base64 in it causes no error.
      if (!kind) {
        label.reset();
        body.clear();
        continue;
      }
      // An upper bound, since the body still counts its line ends: 64 symbols and a '\n' reserve
      // 51 bytes, of which 48 are used. The resize below cuts the rest.
      std::string der((body.size() + 3) / 4 * 3, '\0');
      auto decoded = decode_base64(
          body, std::span(reinterpret_cast<unsigned char*>(der.data()), der.size()));
      if (!decoded) {
        // Blocks decoded before the error may already hold key bytes. Emptying `rest_` makes a
        // further call report the end instead of resuming mid-text.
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
    // Room is checked before the first byte is written, so a group of bytes is stored whole or not
    // at all.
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
    // A full block is written only when another symbol follows. The last block therefore always
    // reaches the code after the loop, the one place where '=' is accepted.
    if (symbols == 8) {
      if (pad_positions != 0) return std::unexpected("PrematurePadding");
      if (!emit(6)) return std::unexpected("InsufficientOutputSpace");
      block = 0;
      symbols = 0;
    }
    if (value == pad_symbol) {
      pad_positions |= 1u << symbols;
    } else {
      // Symbol 0 lands in bits 47 to 42 and symbol 7 in bits 5 to 0; a '=' leaves its six bits
      // zero.
      block |= static_cast<std::uint64_t>(value) << (42 - 6 * symbols);
    }
    ++symbols;
  }

  // The last block: when it has more than four symbols, its first four are three bytes and
  // may hold no '='.
  if (symbols > 4) {
    if ((pad_positions & 0xF) != 0) return std::unexpected("PrematurePadding");
    if (!emit(3)) return std::unexpected("InsufficientOutputSpace");
    // Moves symbols 4 to 7 to where `emit` reads from, and their pad bits along with them:
    // 0b11000000 becomes 0b1100, one byte.
    block <<= 24;
    pad_positions >>= 4;
    symbols -= 4;
  }
  // What is left: nothing, or a group of four with up to two trailing pads, or one cut to
  // two or three symbols.
  int tail_bytes = -1;
  // "TWE=" has pads 0b1000 and gives the two bytes 77 and 97; the unpadded "TQ" gives 77. A single
  // symbol carries only six bits, less than a byte, and is refused.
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

// Certificates keep their order in the text. Finding none yields an empty chain, not an error;
// `load_identity` refuses such a chain.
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
      // A certificate file may also contain a private key, which has been decoded by now.
      wipe((*section)->der);
    }
  }
}

StartupError no_private_key_error() {
  return invalid_data(R"(no PKCS#8 private key (a "PRIVATE KEY" section) found in the key file)");
}

// The first "PRIVATE KEY" section wins and nothing behind it is read. "RSA PRIVATE KEY" and "EC
// PRIVATE KEY" sections are passed over, though a malformed one ahead of the key still fails the
// call.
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
  // The key holds its own decoded bytes, so clearing the text leaves it intact.
  wipe(*text);
  return key;
}

std::expected<IdentityPem, StartupError> read_identity_files(const std::string& cert_path,
                                                             const std::string& key_path) {
  auto cert_file = open_for_reading(cert_path);
  if (!cert_file) return std::unexpected(std::move(cert_file.error()));
  // Both files are opened before either is read, so a key file that cannot be opened is reported
  // ahead of a malformed certificate.
  auto key_file = open_for_reading(key_path);
  if (!key_file) return std::unexpected(std::move(key_file.error()));

  auto cert_text = read_to_end(*cert_file);
  if (!cert_text) return std::unexpected(std::move(cert_text.error()));
  auto chain = certificate_chain_from_pem(*cert_text);
  if (!chain) return std::unexpected(std::move(chain.error()));

  auto key_text = read_to_end(*key_file);
  if (!key_text) return std::unexpected(std::move(key_text.error()));
  auto key = private_key_from_pem(*key_text);
  // Comes before the check of `key`, so that the text is cleared on failure too.
  wipe(*key_text);
  if (!key) return std::unexpected(std::move(key.error()));
  return IdentityPem{std::move(*chain), std::move(*key)};
}

}  // namespace stavora::tls
