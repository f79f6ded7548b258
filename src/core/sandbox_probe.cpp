#include "core/sandbox_probe.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quillo::core {

namespace {

// Exit codes of the probing child: 0 for success, otherwise the errno of
// the failed step plus the step's base, so the parent can say which failed.
constexpr int kUserStep = 0;
constexpr int kOtherStep = 128;

[[noreturn]] void probe_in_child() {
  if (::unshare(CLONE_NEWUSER) != 0) ::_exit(kUserStep + (errno & 127));
  if (::unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET) != 0) {
    ::_exit(kOtherStep + (errno & 127));
  }
  ::_exit(0);
}

}  // namespace

Result<void> probe_web_sandbox() {
  if (const char* off = std::getenv(kSandboxOffVariable); off && *off && std::strcmp(off, "0") != 0) return {};

  const pid_t child = ::fork();
  if (child < 0) return {};  // nothing learnt; the engine will try for itself
  if (child == 0) probe_in_child();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return {};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};

  std::string reason = "the child process ended unexpectedly";
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    const int error_number = code >= kOtherStep ? code - kOtherStep : code - kUserStep;
    reason = std::string(code >= kOtherStep ? "creating its namespaces" : "creating a user namespace") + " failed (" +
             std::strerror(error_number) + ")";
  }
  return make_error(
      "Quillo cannot start: the web engine's sandbox cannot run here: " + reason +
      ". An administrator can allow unprivileged user namespaces (sysctl kernel.unprivileged_userns_clone=1 "
      "and user.max_user_namespaces above 0; on Ubuntu, an AppArmor profile that grants userns to quillo), "
      "or run Quillo outside the chroot or container that forbids them.");
}

}  // namespace quillo::core
