#include "common/startup_error.h"

#include "common/utf8.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace stavora::common {

std::string_view kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::AddrInUse: return "AddrInUse";
    case ErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case ErrorKind::IsADirectory: return "IsADirectory";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::Other: return "Other";
    case ErrorKind::Uncategorized: return "Uncategorized";
  }
  return "Uncategorized";
}

ErrorKind kind_of_errno(int code) noexcept {
  switch (code) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case EISDIR: return ErrorKind::IsADirectory;
    case EINVAL: return ErrorKind::InvalidInput;
    default: return ErrorKind::Uncategorized;
  }
}

std::string quoted(std::string_view text) { return common::debug_quoted(text); }

StartupError StartupError::os(int code) {
  std::string r = "Os { code: " + std::to_string(code) + ", kind: ";
  r += kind_name(kind_of_errno(code));
  r += ", message: ";
  r += quoted(std::strerror(code));
  r += " }";
  return StartupError(std::move(r));
}

StartupError StartupError::custom(ErrorKind kind, std::string_view payload) {
  std::string r = "Custom { kind: ";
  r += kind_name(kind);
  r += ", error: ";
  r += quoted(payload);
  r += " }";
  return StartupError(std::move(r));
}

StartupError StartupError::with_message(ErrorKind kind, std::string_view message) {
  std::string r = "Error { kind: ";
  r += kind_name(kind);
  r += ", message: ";
  r += quoted(message);
  r += " }";
  return StartupError(std::move(r));
}

StartupError StartupError::kind_only(ErrorKind kind) {
  return StartupError("Kind(" + std::string(kind_name(kind)) + ")");
}

StartupError StartupError::address_syntax() { return StartupError("AddrParseError(Socket)"); }

StartupError StartupError::rendered(std::string rendering) {
  return StartupError(std::move(rendering));
}

}  // namespace stavora::common
