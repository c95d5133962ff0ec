// The five log levels and their names, shared by the logger, its filter and its callers.
#pragma once

#include <string_view>

namespace stavora::main {

// Numbered from the most severe; a filter level admits a record whose number is at most its own.
enum class LogLevel : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

constexpr std::string_view level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "TRACE";
}

}  // namespace stavora::main
