// Reads a fuzzed file as the TLS identity's certificate file and key file are read: every
// section in order, the certificate chain, the first PKCS#8 key, and base64 decoding of the
// whole text as a section body into the room the decoder documents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tls/pem_reader.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  stavora::tls::PemReader reader(text);
  std::size_t der_bytes = 0;
  for (;;) {
    auto section = reader.next();
    if (!section || !*section) break;
    der_bytes += (*section)->der.size();
    require(der_bytes <= size);
  }
  // After an error or the end, the reader yields nothing more.
  auto after = reader.next();
  require(!after || !*after);

  (void)stavora::tls::certificate_chain_from_pem(text);
  (void)stavora::tls::private_key_from_pem(text);

  std::vector<unsigned char> out((size + 3) / 4 * 3);
  const auto decoded = stavora::tls::decode_base64(text, out);
  if (decoded) require(*decoded <= out.size());
  // With less room than documented the decoder stops instead of writing past the end.
  if (!out.empty()) {
    std::vector<unsigned char> small(out.size() / 2);
    const auto partial = stavora::tls::decode_base64(text, small);
    if (partial) require(*partial <= small.size());
  }
  return 0;
}
