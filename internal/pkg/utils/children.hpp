// The children the tool has started and not yet reaped, so that an interrupt
// can end every one of them before the tool stops the application and exits:
// no docker-compose, docker push or systemctl outlives the tool.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace kv::utils {

// Records a child just started. False once EndChildren has begun and the
// calling thread is not the one ending them: the caller must end the child
// at once instead of waiting for it.
[[nodiscard]] bool AdmitChild(pid_t pid);

// Forgets a child once it has been reaped.
void ChildReaped(pid_t pid);

// False once EndChildren has begun, except on the thread that began it.
bool MayStartChild();

// Sends SIGTERM to every live child, SIGKILL to those still alive after
// `grace`, and waits (bounded) until their owners have reaped them. From then
// on only the calling thread may start children (to stop the application).
void EndChildren(std::chrono::milliseconds grace);

}  // namespace kv::utils
