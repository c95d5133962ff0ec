#include "tls/pem_reader.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace stavora::tls {
namespace {

// What main writes after "Error: " for a failed result.
template <typename T>
std::string rendering_of(const std::expected<T, common::StartupError>& result) {
  return result ? std::string("<no error>") : result.error().rendering();
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

std::string certificate_section(std::string_view body) {
  return "-----BEGIN CERTIFICATE-----\n" + std::string(body) + "\n-----END CERTIFICATE-----\n";
}

TEST(PemReaderTest, MalformedFilesGiveTheirExactError) {
  struct Case {
    const char* name;
    std::string text;
    const char* rendering;
  };
  const Case cases[] = {
      {"begin line with four dashes", "-----BEGIN CERTIFICATE----\nTWFu\n-----END CERTIFICATE-----\n",
       R"r(Custom { kind: InvalidData, error: "illegal section start: \"-----BEGIN CERTIFICATE----\\n\"" })r"},
      {"begin line with six dashes", "junk\n-----BEGIN CERTIFICATE------\n",
       R"r(Custom { kind: InvalidData, error: "illegal section start: \"-----BEGIN CERTIFICATE------\\n\"" })r"},
      {"CRLF file: the line ends at the carriage return", "-----BEGIN CERTIFICATE----\r\n",
       R"r(Custom { kind: InvalidData, error: "illegal section start: \"-----BEGIN CERTIFICATE----\\r\"" })r"},
      {"last line without line end", "-----BEGIN CERTIFICATE",
       R"r(Custom { kind: InvalidData, error: "illegal section start: \"-----BEGIN CERTIFICATE\"" })r"},
      {"tab after the dashes", "-----BEGIN CERTIFICATE-----\t\n",
       R"r(Custom { kind: InvalidData, error: "illegal section start: \"-----BEGIN CERTIFICATE-----\\t\\n\"" })r"},
      {"quote and backslash escaped twice", "-----BEGIN A\"B\\C----\n",
       R"r(Custom { kind: InvalidData, error: "illegal section start: \"-----BEGIN A\\\"B\\\\C----\\n\"" })r"},
      {"invalid UTF-8 shown as U+FFFD", "-----BEGIN \xFF\xC3----\n",
       "Custom { kind: InvalidData, error: \"illegal section start: \\\"-----BEGIN "
       "\xEF\xBF\xBD\xEF\xBF\xBD----\\\\n\\\"\" }"},
      {"file ends inside a section", "-----BEGIN CERTIFICATE-----\nTWFu\n",
       R"r(Custom { kind: InvalidData, error: "section end \"-----END CERTIFICATE-----\" missing" })r"},
      {"end line of another label", "-----BEGIN CERTIFICATE-----\r\nTWFu\r\n-----END PRIVATE KEY-----\r\n",
       R"r(Custom { kind: InvalidData, error: "section end \"-----END CERTIFICATE-----\" missing" })r"},
      {"file ends inside an unknown section", "-----BEGIN FOO BAR-----  \n",
       R"r(Custom { kind: InvalidData, error: "section end \"-----END FOO BAR-----\" missing" })r"},
      {"invalid character", certificate_section("TW!u"),
       R"r(Custom { kind: InvalidData, error: "InvalidCharacter(33)" })r"},
      {"non-ASCII byte", certificate_section("TWF\xC3"),
       R"r(Custom { kind: InvalidData, error: "InvalidCharacter(195)" })r"},
      {"padding before the end", certificate_section("TQ==TWFu"),
       R"r(Custom { kind: InvalidData, error: "PrematurePadding" })r"},
      {"padding at the end of a block that more symbols follow", certificate_section("TWFuTQ==\nTWFu"),
       R"r(Custom { kind: InvalidData, error: "PrematurePadding" })r"},
      {"bad character in the padded block wins", certificate_section("TQ==T!"),
       R"r(Custom { kind: InvalidData, error: "InvalidCharacter(33)" })r"},
      {"one symbol left over", certificate_section("TWFuT"),
       R"r(Custom { kind: InvalidData, error: "InvalidTrailingPadding" })r"},
      {"three pads", certificate_section("T==="),
       R"r(Custom { kind: InvalidData, error: "InvalidTrailingPadding" })r"},
      {"pad between symbols", certificate_section("TW=u"),
       R"r(Custom { kind: InvalidData, error: "InvalidTrailingPadding" })r"},
      {"short padded group", certificate_section("TW="),
       R"r(Custom { kind: InvalidData, error: "InvalidTrailingPadding" })r"},
      {"broken body of a known kind the caller does not want",
       "-----BEGIN EC PRIVATE KEY-----\nA!AA\n-----END EC PRIVATE KEY-----\n" + certificate_section("TWFu"),
       R"r(Custom { kind: InvalidData, error: "InvalidCharacter(33)" })r"},
      {"error after a good certificate", certificate_section("TWFu") + certificate_section("T"),
       R"r(Custom { kind: InvalidData, error: "InvalidTrailingPadding" })r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rendering_of(certificate_chain_from_pem(c.text)), c.rendering);
  }
}

TEST(PemReaderTest, DecodesBodiesWithAnyWhitespaceAndLineEnding) {
  struct Case {
    std::string text;
    const char* der_hex;
  };
  const Case cases[] = {
      {certificate_section(""), ""},
      {certificate_section("TQ=="), "4d"},
      {certificate_section("TQ"), "4d"},
      {certificate_section("TWE="), "4d61"},
      {certificate_section("TWE"), "4d61"},
      {certificate_section("TWFu"), "4d616e"},
      {certificate_section("TWFuTWFu"), "4d616e4d616e"},
      {certificate_section("TWFuTQ=="), "4d616e4d"},
      {certificate_section("TWFuTWFuTWE="), "4d616e4d616e4d61"},
      {certificate_section("+/+/"), "fbffbf"},
      {certificate_section("T W\tF\vu\fT\nWFu  "), "4d616e4d616e"},
      {"-----BEGIN CERTIFICATE-----\r\nTWFu\r\nTWFu\r\n-----END CERTIFICATE-----\r\n", "4d616e4d616e"},
      {"-----BEGIN CERTIFICATE-----\rTWFu\rTWFu\r-----END CERTIFICATE-----", "4d616e4d616e"},
      {"-----BEGIN CERTIFICATE-----   \nTWFu\n-----END CERTIFICATE----- trailing text\n", "4d616e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto chain = certificate_chain_from_pem(c.text);
    ASSERT_TRUE(chain) << chain.error().rendering();
    ASSERT_EQ(chain->size(), 1u);
    EXPECT_EQ(hex(chain->front()), c.der_hex);
  }

  std::array<unsigned char, 2> small{};
  EXPECT_EQ(decode_base64("TWFu", small), std::unexpected(std::string("InsufficientOutputSpace")));
}

TEST(PemReaderTest, ChainSkipsOtherTextAndLabelsAndKeepsFileOrder) {
  const std::string text =
      "subject=CN = leaf\n"
      "-----END CERTIFICATE-----\n" +
      certificate_section("TWFu") +
      "-----BEGIN FOO-----\n!!! not base64 !!!\n-----END FOO-----\n"
      "-----BEGIN PRIVATE KEY-----\nTQ==\n-----END PRIVATE KEY-----\n"
      "between\n" +
      certificate_section("TWE=") +
      // A begin line inside an open section keeps what was read: the missing end line of the
      // first section is not silently dropped along with it.
      "-----BEGIN CERTIFICATE-----\nTWFu\n" + certificate_section("TWFu");
  auto chain = certificate_chain_from_pem(text);
  ASSERT_TRUE(chain) << chain.error().rendering();
  ASSERT_EQ(chain->size(), 3u);
  EXPECT_EQ(hex((*chain)[0]), "4d616e");
  EXPECT_EQ(hex((*chain)[1]), "4d61");
  EXPECT_EQ(hex((*chain)[2]), "4d616e4d616e");

  auto none = certificate_chain_from_pem("no sections here\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(PemReaderTest, KeyIsTheFirstPkcs8Section) {
  const char* no_key =
      R"r(Custom { kind: InvalidData, error: "no PKCS#8 private key (a \"PRIVATE KEY\" section) found in the key file" })r";
  struct Case {
    const char* name;
    std::string text;
    const char* der_hex;    // when a key is found
    const char* rendering;  // otherwise
  };
  const Case cases[] = {
      {"PKCS#8 after SEC1", "-----BEGIN EC PRIVATE KEY-----\nTQ==\n-----END EC PRIVATE KEY-----\n"
       "-----BEGIN PRIVATE KEY-----\nTWFu\n-----END PRIVATE KEY-----\n", "4d616e", nullptr},
      {"what follows the key is not read", "-----BEGIN PRIVATE KEY-----\nTWE=\n-----END PRIVATE KEY-----\n"
       "-----BEGIN PRIVATE KEY-----\nT\n-----END PRIVATE KEY-----\n-----BEGIN X\n", "4d61", nullptr},
      {"only PKCS#1", "-----BEGIN RSA PRIVATE KEY-----\nTWFu\n-----END RSA PRIVATE KEY-----\n", nullptr, no_key},
      {"only an encrypted key", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nTWFu\n-----END ENCRYPTED PRIVATE KEY-----\n",
       nullptr, no_key},
      {"empty file", "", nullptr, no_key},
      {"error before the key", "-----BEGIN RSA PRIVATE KEY----\nTWFu\n"
       "-----BEGIN PRIVATE KEY-----\nTWFu\n-----END PRIVATE KEY-----\n", nullptr,
       R"r(Custom { kind: InvalidData, error: "illegal section start: \"-----BEGIN RSA PRIVATE KEY----\\n\"" })r"},
      {"broken SEC1 body before the key", "-----BEGIN EC PRIVATE KEY-----\nTQ=\n-----END EC PRIVATE KEY-----\n"
       "-----BEGIN PRIVATE KEY-----\nTWFu\n-----END PRIVATE KEY-----\n", nullptr,
       R"r(Custom { kind: InvalidData, error: "InvalidTrailingPadding" })r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = private_key_from_pem(c.text);
    if (c.der_hex != nullptr) {
      ASSERT_TRUE(key) << key.error().rendering();
      EXPECT_EQ(hex(*key), c.der_hex);
    } else {
      EXPECT_EQ(rendering_of(key), c.rendering);
    }
  }
}

}  // namespace
}  // namespace stavora::tls
