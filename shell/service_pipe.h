// The module's one connection to the service in its host's process: a pipe client thread that
// runs while the module serves (the module holder's creation in full mode starts it, its last
// release stops it). The host's threads never touch the pipe: a request is queued for the
// pipe thread, and what the service sends reaches the registered callbacks on that thread.
// The thread reconnects by itself after a service restart, and tells nothing to a pipe server
// that is not the service (PipeClientConnection checks the peer's uid).
//
// Thread safety: every function may be called from any thread. A callback runs on the pipe
// thread, gets every message while it is registered, copies what it needs and returns at once;
// it must not release a module object (the last release stops the thread it runs on).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "service/pipe/mau_answer.h"

namespace Shell {

using PipeMessageCallback = std::function<void(const brelloc::pipe::PipeMessageBase&)>;

// Start is idempotent; Stop joins the thread (no callback runs after it returns) and drops the
// registered callbacks.
void StartServiceConnection();
void StopServiceConnection();
// The module detaches: the connection stops and the toolkit's base part, set up for the pipe
// thread, is undone.
void ReleaseServiceConnectionToolkit();
bool ServiceConnected();

// Queues `message` for the service; false when there is no connection (nothing is queued) or
// the message is too long for the pipe.
bool SendServiceMessage(const brelloc::pipe::PipeMessageBase& message);

// Ids count up from 0 and are never reused while the module serves; -1 when not serving.
int RegisterPipeCallback(PipeMessageCallback callback);
// An unknown id (-1 among them) changes nothing.
void UnregisterPipeCallback(int id);

// Sends `request` (a request the service answers with QM_REQUEST_RESULT) and waits up to
// `timeout` for that answer: its result code, or nothing when it was not sent or not answered
// in time.
std::optional<std::uint32_t> AskService(const brelloc::pipe::PipeMessage& request,
                                        std::chrono::milliseconds timeout);

// The service's answer to whether this user may use a directory account's restores here
// (QM_CHECK_MAU, asked at each connection and again at each call): the connection's last one,
// or with none yet and the module serving, the first waited for up to `wait`; none when the
// service gave none.
std::optional<brelloc::pipe::MauAnswer> ServiceMauAnswer(std::chrono::milliseconds wait);

}  // namespace Shell
