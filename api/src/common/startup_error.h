// The error value that ends the start-up routine, and its diagnostic rendering, which
// `main` writes after "Error: " in the start-up error report.
#pragma once

#include <string>
#include <string_view>

namespace stavora::common {

// The kind of an I/O error, named as in the start-up error report.
enum class ErrorKind {
  NotFound,
  PermissionDenied,
  AddrInUse,
  AddrNotAvailable,
  IsADirectory,
  InvalidInput,
  InvalidData,
  Other,
  Uncategorized,
};

std::string_view kind_name(ErrorKind kind) noexcept;
ErrorKind kind_of_errno(int code) noexcept;

// Writes text as a double-quoted literal: quotes, backslashes and control characters are
// escaped with a backslash (a line feed as \n, other controls as \u{..}).
std::string quoted(std::string_view text);

class StartupError {
 public:
  // A failed system call: Os { code: 98, kind: AddrInUse, message: "Address already in use" }
  static StartupError os(int code);
  // A kind with a text payload: Custom { kind: InvalidData, error: "..." }
  static StartupError custom(ErrorKind kind, std::string_view payload);
  // A kind with a fixed message: Error { kind: InvalidData, message: "..." }
  static StartupError with_message(ErrorKind kind, std::string_view message);
  // A kind alone: Kind(NotFound)
  static StartupError kind_only(ErrorKind kind);
  // A listen address that does not parse: AddrParseError(Socket)
  static StartupError address_syntax();
  // An error whose rendering its producer has already written (the TLS configuration's).
  static StartupError rendered(std::string rendering);

  const std::string& rendering() const noexcept { return rendering_; }

 private:
  explicit StartupError(std::string rendering) : rendering_(std::move(rendering)) {}
  std::string rendering_;
};

}  // namespace stavora::common
