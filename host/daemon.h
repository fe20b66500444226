// The supervisor: one tunnel daemon per access key, started as a copy of this
// executable in serve mode, known only through its tunnel record, its PID and
// its loopback port. Runs inside the single-threaded native-mode process;
// every wait is a bounded sleep on the monotonic clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/error.h"
#include "host/json.h"
#include "host/paths.h"

namespace embrix {

// The record of a healthy daemon for the key, reusing one that passes the
// health check or starting a new one and waiting up to 8 s for its record.
Result<daemonState> ensureDaemon(std::string_view keyText);

// PID and port positive, the process answers signal 0, and 127.0.0.1:port
// accepts a TCP connection within 250 ms.
bool daemonHealthy(const std::optional<daemonState>& state);

// Signal 0 succeeds. An exited child of this process is reaped first, so a
// daemon this process started does not look alive once it has ended.
bool pidAlive(std::int64_t pid);

// SIGTERM, up to 3 s for the process to go, then SIGKILL.
void killPID(std::int64_t pid);

// Stops one tunnel and removes its record; an empty fingerprint stops all.
Status stopFingerprint(std::string_view fingerprint);
Status stopAllDaemons();

// The status reply: the tunnels that pass the health check. Records that fail
// it are removed (their processes are left alone).
json::OutObject currentStatus();

// The start reply for a daemon's record.
json::OutObject startReply(const daemonState& state);

// The "start", "stop" and "status" commands of the native channel.
Result<json::OutObject> startCommand(std::string_view keyText);
Result<json::OutObject> stopCommand(std::string_view fingerprint);
Result<json::OutObject> statusCommand();

// Building blocks, exposed for tests.
namespace daemon_detail {

// True when 127.0.0.1:port accepts a TCP connection within `timeout`.
bool portAccepts(std::int64_t port, std::chrono::milliseconds timeout);

// The start wait for the daemon `pid` that this process spawned: its healthy
// record with `fingerprint` at `recordPath`, or "daemon did not come up"
// once `wait` has passed or the daemon has exited, whichever comes first.
// Checks again whenever the record's directory or the daemon reports a
// change, and at the latest every `poll`.
Result<daemonState> awaitDaemon(const std::string& recordPath, const std::string& fingerprint,
                                std::int64_t pid, std::chrono::milliseconds wait,
                                std::chrono::milliseconds poll);

// awaitDaemon, and when the daemon did not come up, stops it and removes
// its key file: a start answered as failed leaves nothing running, where a
// daemon slower than the wait would come up unseen and a stuck one linger.
// Only `pid` is signalled, never a PID read from a record.
Result<daemonState> finishStart(const std::string& recordPath, const std::string& fingerprint,
                                std::int64_t pid, std::chrono::milliseconds wait,
                                std::chrono::milliseconds poll);

}  // namespace daemon_detail

}  // namespace embrix
