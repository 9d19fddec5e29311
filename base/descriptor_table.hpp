// The process's descriptor table grown once at start, while the process has a single thread.
#pragma once

namespace heartbeat {

// The kernel grows a descriptor table by doubling it, and while threads share the table each
// doubling waits for the others to be done with the old one, every accept4 of the process behind
// it: a storm of connections on a fresh process would pay several such waits. Growing it here, to
// room for `wanted` descriptors (no more than the descriptor limit allows), costs kernel memory of
// about 8 bytes a descriptor and nothing of the process's own. Best effort: a table that cannot
// grow now grows later, as it would have.
void growDescriptorTable(int wanted);

}  // namespace heartbeat
