/*
 * Turns the outcomes of dials and relayed connections into a tunnel state and hands it to another
 * process through a small JSON file. On the writing side dialFailed and connectionEnded feed one
 * failure count, and become stores, logs and writes each change. On the reading side
 * readTunnelHealth loads the file and decodeTunnelHealth accepts it only when it carries the
 * expected pid. A change made before reportBeside has set the path is logged but not written.
 */
#include "host/health.h"

#include <unistd.h>

#include <system_error>

#include "host/fileio.h"
#include "host/json.h"
#include "host/log.h"
#include "host/paths.h"

namespace embrix {

namespace {

constexpr std::size_t kMaxHealthFileSize = 64 * 1024;

constexpr std::string_view kSilenceAdvice =
    "check the key's password and cipher, or whether the server is reachable from this network";

std::string dialReason(const Error& error) {
  if (error.code == std::errc::connection_refused)
    return "the server refused the connection (" + error.message +
           "): check the key's server address and port, and whether the server is running";
  if (error.code == ErrorCode::cancelled || error.code == std::errc::timed_out)
    return "connecting to the server timed out (" + error.message +
           "): check whether the server is reachable from this network";
  return "the server could not be reached (" + error.message +
         "): check the key's server address and this computer's network";
}

}  // namespace

TunnelHealth readTunnelHealth(const std::string& recordPath, std::int64_t pid) {
  auto text = readFileWhole(healthPathFor(recordPath), kMaxHealthFileSize, Links::refuse);
  if (!text) return {};
  return decodeTunnelHealth(*text, pid);
}

TunnelHealth decodeTunnelHealth(std::string_view text, std::int64_t pid) {
  TunnelHealth out;
  auto doc = json::parseTop(text);
  if (!doc || !doc->isObject()) return out;
  TunnelHealth read;
  bool ours = false;
  // Members may come in any order, so the pid is judged only after the loop; of a repeated member
  // the last well-typed one counts.
  for (const auto& [name, value] : doc->object) {
    if (name == "pid" && value.isNumber()) {
      auto n = json::integerOf(value);
      ours = n && *n == pid;
    } else if (name == "health" && value.isString()) {
      read.health = value.text;
    } else if (name == "healthReason" && value.isString()) {
      read.reason = value.text;
    }
  }
  // Returns the untouched default, not the half-filled `read`, so a foreign pid or an odd state
  // leaks no reason.
  if (!ours || (read.health != "ok" && read.health != "failing")) return out;
  if (read.health == "ok") read.reason.clear();
  return read;
}

void HealthMonitor::reportBeside(const std::string& recordPath) {
  healthPath_ = healthPathFor(recordPath);
  ::unlink(healthPath_.c_str());
}

void HealthMonitor::dialFailed(const Error& error) {
  failed(dialReason(error));
}

void HealthMonitor::connectionEnded(std::uint64_t sent, std::uint64_t received) {
  // One byte from the server is enough to clear the count, so only an unbroken run of failures
  // adds up.
  if (received > 0) {
    failures_ = 0;
    if (state_.health != "ok") become("ok", "");
    return;
  }
  // A client that went away without asking anything (a browser's unused
  // preconnection) says nothing about the server.
  if (sent == 0) return;
  failed("the server took the data of " + std::to_string(kFailuresForFailing) +
         " connections in a row and never answered: " + std::string(kSilenceAdvice));
}

void HealthMonitor::failed(std::string reason) {
  // With a limit of 3, failures one and two stop here and the third changes the state. Later ones
  // keep the first reason and write nothing.
  if (++failures_ < kFailuresForFailing || state_.health == "failing") return;
  become("failing", std::move(reason));
}

void HealthMonitor::become(std::string health, std::string reason) {
  state_ = TunnelHealth{std::move(health), std::move(reason)};
  if (state_.health == "failing")
    logLine("tunnel failing: " + state_.reason);
  else
    logLine("tunnel ok: the server answers");
  if (healthPath_.empty()) return;
  json::OutObject file{{"pid", pid_}, {"health", state_.health}};
  if (!state_.reason.empty()) file.insert_or_assign("healthReason", state_.reason);
  // A failed write leaves the supervisor reading "unknown", which is true
  // enough; the log line above already says what happened.
  (void)writeFileWhole(healthPath_, json::encode(file), 0600);
}

}  // namespace embrix
