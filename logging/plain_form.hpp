// The plain line form: time, level and msg as key=value pairs.
#pragma once

#include <string>
#include <string_view>

#include "logging/log_level.hpp"

namespace heartbeat {

// Whether `value` is written bare: only ASCII letters, digits and - . / @ ^ _ + in it.
bool isBareValue(std::string_view value);

// Appends `time="<timeText>" level=<name> msg=<message>` and a line feed; the msg pair is left
// out for an empty message, and the message is quoted unless it is a bare value.
// `level` is at most kLevelTrace.
void appendPlainLine(std::string& out, LogLevel level, std::string_view timeText,
                     std::string_view message);

}  // namespace heartbeat
