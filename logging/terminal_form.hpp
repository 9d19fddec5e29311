// The terminal line form and its parts: the terminal test and the seconds since process start.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "logging/log_level.hpp"

namespace heartbeat {

// Whether `fd` is a terminal: the terminal-attributes query (TCGETS) succeeds on it.
bool isTerminal(int fd);

// Whole seconds from the process's start instant to the monotonic reading `now`.
std::int64_t secondsSinceStart(const timespec& now);

// Appends the coloured label, "[" the seconds zero-filled to four digits "] ", the message less
// one trailing line feed, raw and padded with spaces to 44 characters, one space and a line feed.
// `level` is at most kLevelTrace.
void appendTerminalLine(std::string& out, LogLevel level, std::int64_t elapsedSeconds,
                        std::string_view message);

}  // namespace heartbeat
