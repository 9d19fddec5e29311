// Name lookups in a test that cannot leave the machine: a process in private namespaces.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace heartbeat::net {

// Moves the calling process into new user, mount and network namespaces: no interface is up, so
// that no route leaves it; /etc/hosts names localhost alone, /etc/resolv.conf names a name server
// on loopback, /etc/nsswitch.conf asks for host names `hostSources` ("files dns": those two) and
// /var/run holds no daemon's socket. Then writes on standard error what `lookUp` returned and
// exits with 0, or writes the step that failed and exits with 1. A new user namespace needs a
// process of one thread: call it in a death test of the "threadsafe" style, whose child is a
// fresh process.
[[noreturn]] void reportLookupInPrivateNamespaces(std::string_view hostSources,
                                                  const std::function<std::string()>& lookUp);

}  // namespace heartbeat::net
