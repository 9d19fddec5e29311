// Log levels: their numbers, names, terminal labels and colours; lower numbers are more severe.
#pragma once

#include <cstdint>
#include <string_view>

namespace heartbeat {

using LogLevel = std::uint32_t;
inline constexpr LogLevel kLevelPanic = 0, kLevelFatal = 1, kLevelError = 2, kLevelWarning = 3,
                          kLevelInfo = 4, kLevelDebug = 5, kLevelTrace = 6;

// How a level is shown: its name in the plain form, its label and SGR colour in the terminal form.
struct LevelLook {
  std::string_view name;
  std::string_view label;
  std::string_view colour;
};

inline constexpr LevelLook kLevelLooks[] = {
    {"panic", "PANI", "31"},   {"fatal", "FATA", "31"}, {"error", "ERRO", "31"},
    {"warning", "WARN", "33"}, {"info", "INFO", "36"},  {"debug", "DEBU", "37"},
    {"trace", "TRAC", "37"},
};

// The look of `level`, which must be at most kLevelTrace.
constexpr const LevelLook& levelLook(LogLevel level) { return kLevelLooks[level]; }

}  // namespace heartbeat
