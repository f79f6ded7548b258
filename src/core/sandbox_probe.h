// Whether the web engine's sandbox can start on this system.
//
// WebKitGTK runs its web and network processes inside bubblewrap, which
// needs to create a user namespace (and, inside it, mount, PID, IPC, UTS and
// network namespaces). Where that is forbidden (unprivileged user
// namespaces switched off, a chroot, a container's seccomp policy) the
// engine aborts the whole application with "Trace/breakpoint trap" after the
// window has opened. The probe tries the same in a short-lived child process
// before any window exists, so the start can stop with one clear line
// instead. It never switches the sandbox off.
#pragma once

#include <string>

#include "common/result.h"

namespace quillo::core {

// Set by an administrator who has chosen to run the engine without its
// sandbox; the probe then has nothing to check.
inline constexpr const char* kSandboxOffVariable = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";

// Ok when a child process could create the namespaces; otherwise the line to
// print, beginning with "Quillo cannot start: ". Forks once; the child only
// makes system calls and exits, so this is safe in a process with threads.
Result<void> probe_web_sandbox();

}  // namespace quillo::core
