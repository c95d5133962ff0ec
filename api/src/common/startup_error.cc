/*
 * Renders start-up failures as finished diagnostic text. Each factory writes its whole text at
 * once and passes it to the private constructor, so an error keeps neither its code nor its kind
 * as separate values. The forms that carry a text share two helpers, which take the kind's name
 * from the switch below and escape the text; the system-call form first maps its errno value to a
 * kind.
 */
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
  // Reached only by a value that is no enumerator, such as a cast integer. With no default label
  // above, a compiler can warn when a new kind lacks its case.
  return "Uncategorized";
}

// A code without a case gives Uncategorized, not Other: ECONNREFUSED, for example.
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

namespace {

// "kind: <kind>, <field>: <text, quoted>", the fields every structured form shares.
std::string kind_and_text_fields(ErrorKind kind, std::string_view field, std::string_view text) {
  std::string r = "kind: ";
  r += kind_name(kind);
  r += ", ";
  r += field;
  r += ": ";
  r += quoted(text);
  return r;
}

// "<form> { kind: <kind>, <field>: <text, quoted> }"
std::string kind_and_text(std::string_view form, ErrorKind kind, std::string_view field,
                          std::string_view text) {
  return std::string(form) + " { " + kind_and_text_fields(kind, field, text) + " }";
}

}  // namespace

StartupError StartupError::os(int code) {
  // The number stays in the text, so codes that share a kind, such as EACCES and EPERM, can still
  // be told apart.
  return StartupError("Os { code: " + std::to_string(code) + ", " +
                      kind_and_text_fields(kind_of_errno(code), "message", std::strerror(code)) +
                      " }");
}

StartupError StartupError::custom(ErrorKind kind, std::string_view payload) {
  // The payload is escaped on the way, so a quote inside it cannot end the literal early: a"b is
  // shown as "a\"b".
  return StartupError(kind_and_text("Custom", kind, "error", payload));
}

StartupError StartupError::with_message(ErrorKind kind, std::string_view message) {
  return StartupError(kind_and_text("Error", kind, "message", message));
}

StartupError StartupError::kind_only(ErrorKind kind) {
  return StartupError("Kind(" + std::string(kind_name(kind)) + ")");
}

StartupError StartupError::address_syntax() { return StartupError("AddrParseError(Socket)"); }

StartupError StartupError::rendered(std::string rendering) {
  // Nothing is escaped here: a second pass would double the backslashes the text already holds.
  return StartupError(std::move(rendering));
}

}  // namespace stavora::common
