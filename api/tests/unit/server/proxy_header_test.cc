#include "server/proxy_header.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "http/limits.h"

namespace stavora::server {
namespace {

using Status = ProxyHeader::Status;
using namespace std::string_literals;

ProxyHeader parse(std::string_view bytes) {
  return parse_proxy_header({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

const std::string v2_signature = "\r\n\r\n\0\r\nQUIT\n"s;

// A version 2 header: signature, version and command, family, the length, then `rest`.
std::string v2(std::uint8_t version_command, std::uint8_t family, const std::string& rest,
               std::size_t announced) {
  std::string out = v2_signature;
  out += static_cast<char>(version_command);
  out += static_cast<char>(family);
  out += static_cast<char>(announced >> 8);
  out += static_cast<char>(announced & 0xFF);
  return out + rest;
}
std::string v2(std::uint8_t version_command, std::uint8_t family, const std::string& rest) {
  return v2(version_command, family, rest, rest.size());
}

const std::string tcp4_addresses = "\xc0\x00\x02\x07\x0a\x00\x00\x0b\xcb\xd0\x01\xbb"s;  // 192.0.2.7:52176 -> 10.0.0.11:443
const std::string tcp6_addresses =
    "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01"s + std::string(16, '\0') + "\x00\x50\x0b\xb8"s;

ProxiedAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  ProxiedAddress address;
  address.bytes[0] = a;
  address.bytes[1] = b;
  address.bytes[2] = c;
  address.bytes[3] = d;
  address.port = port;
  return address;
}

ProxiedAddress documentation_v6(std::uint16_t port) {
  ProxiedAddress address;
  address.v6 = true;
  address.bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  address.port = port;
  return address;
}

TEST(ProxyHeaderTest, CompleteHeadersGiveTheirLengthAndClient) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t length;
    std::optional<ProxiedAddress> client;
  };
  const std::string tls_hello = "\x16\x03\x01\x02\x00"s;
  const Case cases[] = {
      {"v1 TCP4", "PROXY TCP4 192.0.2.7 10.0.0.11 52176 443\r\nGET / HTTP/1.1\r\n", 42,
       v4(192, 0, 2, 7, 52176)},
      {"v1 TCP6", "PROXY TCP6 2001:db8::1 2001:db8::2 80 3000\r\n", 44, documentation_v6(80)},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", 15, std::nullopt},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", 35, std::nullopt},
      {"v1 longest", "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                     "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n", 107, std::nullopt},
      {"v1 longest TCP6", "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                          "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n", 104,
       [] {
         ProxiedAddress a;
         a.v6 = true;
         a.bytes.fill(0xff);
         a.port = 65535;
         return a;
       }()},
      {"v2 TCP4, TLS after it", v2(0x21, 0x11, tcp4_addresses) + tls_hello, 28,
       v4(192, 0, 2, 7, 52176)},
      {"v2 TCP6", v2(0x21, 0x21, tcp6_addresses), 52, documentation_v6(80)},
      {"v2 TCP4 with extensions skipped", v2(0x21, 0x11, tcp4_addresses + "\x04\x00\x03" "abc"s), 34,
       v4(192, 0, 2, 7, 52176)},
      {"v2 LOCAL (a health check)", v2(0x20, 0x00, ""), 16, std::nullopt},
      {"v2 LOCAL with addresses", v2(0x20, 0x11, tcp4_addresses), 28, std::nullopt},
      {"v2 PROXY, family unspecified", v2(0x21, 0x00, ""), 16, std::nullopt},
      {"v2 PROXY over a Unix socket", v2(0x21, 0x31, std::string(216, 'u')), 232, std::nullopt},
      {"v2 at its bound", v2(0x21, 0x11, tcp4_addresses + std::string(limits::proxy_header_max_bytes - 28, '\0')),
       limits::proxy_header_max_bytes, v4(192, 0, 2, 7, 52176)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyHeader header = parse(c.bytes);
    EXPECT_EQ(header.status, Status::complete);
    EXPECT_EQ(header.length, c.length);
    EXPECT_EQ(header.client, c.client);
    // Every proper prefix is a header still to come, never a verdict.
    for (std::size_t n = 0; n < c.length; ++n) {
      ASSERT_EQ(parse(std::string_view(c.bytes).substr(0, n)).status, Status::incomplete) << n;
    }
  }
}

TEST(ProxyHeaderTest, AnythingElseEndsTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"a request, no header", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a TLS ClientHello, no header", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s},
      {"lower case", "proxy TCP4 192.0.2.7 10.0.0.11 1 2\r\n"},
      {"v1 other protocol", "PROXY UDP4 192.0.2.7 10.0.0.11 1 2\r\n"},
      {"v1 family and address disagree", "PROXY TCP4 2001:db8::1 2001:db8::2 1 2\r\n"},
      {"v1 octet too large", "PROXY TCP4 192.0.2.256 10.0.0.11 1 2\r\n"},
      {"v1 port too large", "PROXY TCP4 192.0.2.7 10.0.0.11 65536 2\r\n"},
      {"v1 port with a leading zero", "PROXY TCP4 192.0.2.7 10.0.0.11 080 2\r\n"},
      {"v1 port signed", "PROXY TCP4 192.0.2.7 10.0.0.11 +80 2\r\n"},
      {"v1 a word missing", "PROXY TCP4 192.0.2.7 10.0.0.11 80\r\n"},
      {"v1 a word too many", "PROXY TCP4 192.0.2.7 10.0.0.11 80 81 82\r\n"},
      {"v1 two spaces", "PROXY TCP4  192.0.2.7 10.0.0.11 80 81\r\n"},
      {"v1 bare LF", "PROXY TCP4 192.0.2.7 10.0.0.11 80 81\n"},
      {"v1 bare CR", "PROXY TCP4 192.0.2.7 10.0.0.11 80 81\rx"},
      {"v1 UNKNOWNX", "PROXY UNKNOWNX\r\n"},
      {"v1 no line end within 107 bytes", "PROXY UNKNOWN " + std::string(93, 'x')},
      {"v2 version 1", v2(0x11, 0x11, tcp4_addresses)},
      {"v2 command 2", v2(0x22, 0x11, tcp4_addresses)},
      {"v2 UDP", v2(0x21, 0x12, tcp4_addresses)},
      {"v2 addresses cut short", v2(0x21, 0x11, tcp4_addresses.substr(0, 11))},
      {"v2 beyond the bound", v2(0x21, 0x11, tcp4_addresses, limits::proxy_header_max_bytes - 15)},
      {"v2 signature wrong", "\r\n\r\n\0\r\nQUIT\r"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.bytes).status, Status::invalid);
  }
}

}  // namespace
}  // namespace stavora::server
