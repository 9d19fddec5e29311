// Reading a listen address's port: a decimal number, or a name from the services database.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace heartbeat::net {

// "9000", "+9000" and "009000" give 9000; "" gives 0 (any free port); "http" is looked up as a TCP
// service. Fails with "address <address>: invalid port" outside 0..65535, "... unknown port" for an
// unknown service.
Result<std::uint16_t> parsePort(std::string_view address, std::string_view port);

}  // namespace heartbeat::net
