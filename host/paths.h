// The per-user data directory and the tunnel records in it.
//
// Layout under $HOME/Library/Application Support/embrix-tab (also on Linux):
//   tunnels/<stem>.json   one tunnel record per fingerprint
//   tunnels/<stem>.health what that tunnel's daemon knows of its server (health.h)
//   keys/<stem>.key       the tunnel's transport text and a line feed
//   host.log              the shared log file
//   state.json, transport.key   the older single-tunnel layout, migrated on listing
//
// Nothing is cached: every lookup recomputes its path and re-creates missing
// directories (mode 0700). Nothing is locked either: native-mode processes and
// daemons read, write and remove the same records concurrently, so a reader can
// meet a record that is missing (no record) or partly written (an error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/error.h"

namespace embrix {

// A key file holds one transport text and a line feed. Transport texts come
// from requests of at most 1 MiB, and canonical escaping can triple a text.
inline constexpr std::size_t kMaxKeyFileSize = std::size_t{4} << 20;

// One tunnel record, stored as the JSON members "pid", "port", "listen",
// "fingerprint", "serverHost" and "label".
struct daemonState {
  std::int64_t PID = 0;
  std::int64_t Port = 0;
  std::string Listen;
  std::string Fingerprint;
  std::string ServerHost;
  std::string Label;

  bool operator==(const daemonState&) const = default;
};

// Each lookup creates its directory (and missing parents) if needed. With HOME
// unset or empty they fail with "$HOME is not defined".
Result<std::string> dataDir();
Result<std::string> tunnelDir();
Result<std::string> keyDir();

// The file-name stem for a fingerprint: trimmed of white space, "unknown" when
// nothing is left. Never fails; the lookups below reject a stem that is not a
// single file-name component.
std::string sanitizeFP(std::string_view fingerprint);

// tunnels/<stem>.json and keys/<stem>.key. They create the directories but
// never the files themselves.
Result<std::string> tunnelStatePath(std::string_view fingerprint);
Result<std::string> keyPathFor(std::string_view fingerprint);

Result<std::string> legacyStatePath();
Result<std::string> legacyKeyPath();
Result<std::string> logPath();

// The record's file text: eight lines, two-space indent, members in fixed
// order, no final line feed.
std::string encodeTunnelState(const daemonState& state);
// Reads a record's text; any deviation from the record format is an error.
Result<daemonState> decodeTunnelState(std::string_view text);

// A record; std::nullopt when the file does not exist; or an error (unreadable
// or unparsable, which includes a record caught while it is being written).
Result<std::optional<daemonState>> readTunnelState(const std::string& path);
// Written in place, mode 0600 when created; not atomic.
Status writeTunnelState(const std::string& path, const daemonState& state);
// Removes the file, and the health file beside it, unless `path` is empty;
// every failure is ignored.
void removeTunnelState(const std::string& path);

// The health file beside a record: its path with ".json" replaced by ".health"
// (or ".health" appended). The listing skips it, as it skips every non-record.
std::string healthPathFor(std::string_view recordPath);

// The readable records in "tunnels", in ascending byte order of their file
// names, after migrating the legacy record. Unreadable entries are skipped.
Result<std::vector<daemonState>> listTunnelStates();

// Moves the older layout's state.json into tunnels/ (copying transport.key to
// keys/) when that can be done; otherwise leaves things as they are. Never fails.
void migrateLegacyState();

}  // namespace embrix
