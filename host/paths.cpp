#include "host/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "host/fileio.h"
#include "host/json.h"
#include "host/unicode.h"

namespace embrix {

namespace {

constexpr std::string_view kDataSubdir = "Library/Application Support/embrix-tab";
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
// A record is a few hundred bytes; the bound keeps a record path that names
// something else (a link to /dev/zero, a huge file) from filling memory.
constexpr std::size_t kMaxRecordSize = 64 * 1024;

// ---- Paths and directories ---------------------------------------------------

// Lexical clean-up: repeated separators collapse, "." goes, ".." takes back
// the component before it ("/.." stays "/").
std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `path` and every missing parent with mode 0700. An existing
// directory, or a symbolic link to one, is accepted as it is.
Status makeDirectories(const std::string& path) {
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string prefix = path.substr(0, end);
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(systemError("mkdir", prefix, ENOTDIR));
    } else if (::mkdir(prefix.c_str(), kDirMode) != 0) {
      int err = errno;
      // Another process may have created it between the two calls.
      if (!(err == EEXIST && isDirectory(prefix)))
        return std::unexpected(systemError("mkdir", prefix, err));
    }
    if (end == std::string::npos) return {};
  }
}

Result<std::string> subdirectory(std::string_view name) {
  auto base = dataDir();
  if (!base) return base;
  std::string dir = join(*base, name);
  if (auto made = makeDirectories(dir); !made) return std::unexpected(made.error());
  return dir;
}

Result<std::string> dataFile(std::string_view name) {
  auto base = dataDir();
  if (!base) return base;
  return join(*base, name);
}

// The stem must name a file inside `dir`, never `dir` itself, its parent or a
// path elsewhere. A NUL would cut the name short at the system call.
Result<std::string> fileFor(Result<std::string> dir, std::string_view fingerprint,
                            std::string_view suffix) {
  if (!dir) return dir;
  std::string stem = sanitizeFP(fingerprint);
  if (stem == "." || stem == ".." ||
      stem.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return makeError("invalid fingerprint " + unicode::quote(fingerprint));
  return join(*dir, stem + std::string(suffix));
}

// ---- Record format -----------------------------------------------------------

struct IntegerField {
  std::string_view name;
  std::int64_t daemonState::*field;
};
struct TextField {
  std::string_view name;
  std::string daemonState::*field;
};
constexpr IntegerField kIntegerFields[] = {{"pid", &daemonState::PID},
                                           {"port", &daemonState::Port}};
constexpr TextField kTextFields[] = {{"listen", &daemonState::Listen},
                                     {"fingerprint", &daemonState::Fingerprint},
                                     {"serverHost", &daemonState::ServerHost},
                                     {"label", &daemonState::Label}};

std::string fieldError(std::string_view field, const json::Value& v, std::string_view want) {
  std::string m = "tunnel record: member \"";
  m.append(field).append("\" must be ").append(want).append(", found ").append(v.kindName());
  return m;
}

// Applies one member in document order, so a later duplicate overwrites an
// earlier one (a later null included). Unknown names are ignored.
Status applyMember(daemonState& st, std::string_view name, const json::Value& v) {
  for (const auto& f : kIntegerFields) {
    if (!json::nameMatches(name, f.name)) continue;
    if (v.isNull()) {
      st.*f.field = 0;
      return {};
    }
    if (!v.isNumber()) return makeError(fieldError(f.name, v, "an integer"));
    auto n = json::integerOf(v);
    if (!n)
      return std::unexpected(
          wrap("tunnel record: member \"" + std::string(f.name) + "\"", n.error()));
    st.*f.field = *n;
    return {};
  }
  for (const auto& f : kTextFields) {
    if (!json::nameMatches(name, f.name)) continue;
    if (v.isNull()) {
      (st.*f.field).clear();
      return {};
    }
    if (!v.isString()) return makeError(fieldError(f.name, v, "a string"));
    st.*f.field = v.text;
    return {};
  }
  return {};
}

}  // namespace

// ---- Directory and path lookups ----------------------------------------------

Result<std::string> dataDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return makeError("$HOME is not defined");
  std::string dir = cleanPath(join(home, kDataSubdir));
  if (auto made = makeDirectories(dir); !made) return std::unexpected(made.error());
  return dir;
}

Result<std::string> tunnelDir() {
  return subdirectory("tunnels");
}
Result<std::string> keyDir() {
  return subdirectory("keys");
}

std::string sanitizeFP(std::string_view fingerprint) {
  std::string_view stem = trimWhiteSpace(fingerprint);
  return stem.empty() ? std::string("unknown") : std::string(stem);
}

Result<std::string> tunnelStatePath(std::string_view fingerprint) {
  return fileFor(tunnelDir(), fingerprint, ".json");
}

Result<std::string> keyPathFor(std::string_view fingerprint) {
  return fileFor(keyDir(), fingerprint, ".key");
}

Result<std::string> legacyStatePath() {
  return dataFile("state.json");
}
Result<std::string> legacyKeyPath() {
  return dataFile("transport.key");
}
Result<std::string> logPath() {
  return dataFile("host.log");
}

// ---- Records -----------------------------------------------------------------

std::string encodeTunnelState(const daemonState& st) {
  std::string out = "{\n  \"pid\": " + std::to_string(st.PID) +
                    ",\n  \"port\": " + std::to_string(st.Port) + ",\n  \"listen\": ";
  json::appendString(out, st.Listen);
  out += ",\n  \"fingerprint\": ";
  json::appendString(out, st.Fingerprint);
  out += ",\n  \"serverHost\": ";
  json::appendString(out, st.ServerHost);
  out += ",\n  \"label\": ";
  json::appendString(out, st.Label);
  out += "\n}";
  return out;
}

Result<daemonState> decodeTunnelState(std::string_view text) {
  auto doc = json::parseTop(text);
  if (!doc) return std::unexpected(doc.error());
  daemonState st;
  if (doc->isNull()) return st;
  if (!doc->isObject())
    return makeError(std::string("tunnel record: a JSON ") + doc->kindName() +
                     " instead of an object");
  for (const auto& [name, value] : doc->object) {
    if (auto applied = applyMember(st, name, value); !applied)
      return std::unexpected(applied.error());
  }
  return st;
}

Result<std::optional<daemonState>> readTunnelState(const std::string& path) {
  // A link is refused too: records are only ever written as plain files.
  auto text = readFileWhole(path, kMaxRecordSize, Links::refuse);
  if (!text) {
    if (text.error().code == ErrorCode::noRecord) return std::nullopt;
    return std::unexpected(text.error());
  }
  auto st = decodeTunnelState(*text);
  if (!st) return std::unexpected(st.error());
  return std::optional<daemonState>(std::move(*st));
}

Status writeTunnelState(const std::string& path, const daemonState& state) {
  std::string text = encodeTunnelState(state);
  // Written only when it can be read back.
  if (text.size() > kMaxRecordSize) return std::unexpected(systemError("write", path, EFBIG));
  return writeFileWhole(path, text, kFileMode);
}

std::string healthPathFor(std::string_view recordPath) {
  constexpr std::string_view kRecordSuffix = ".json";
  if (recordPath.ends_with(kRecordSuffix)) recordPath.remove_suffix(kRecordSuffix.size());
  return std::string(recordPath).append(".health");
}

void removeTunnelState(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return;
  ::unlink(path.c_str());
  // What the daemon said about its server goes with the record: it describes
  // that daemon only.
  ::unlink(healthPathFor(path).c_str());
}

// ---- Listing and migration ---------------------------------------------------

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Names of the entries of `dir` that may hold records: not directories, and
// ending in ".json" (".json" itself included).
Result<std::vector<std::string>> recordNames(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) {
    if (errno == ENOENT) return std::vector<std::string>{};  // removed since tunnelDir
    return std::unexpected(systemError("open", dir, errno));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(systemError("readdir", dir, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (!name.ends_with(".json")) continue;
    bool dirEntry = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      dirEntry = ::lstat(join(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!dirEntry) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<daemonState>> listTunnelStates() {
  migrateLegacyState();
  auto dir = tunnelDir();
  if (!dir) return std::unexpected(dir.error());
  auto names = recordNames(*dir);
  if (!names) return std::unexpected(names.error());
  std::vector<daemonState> states;
  for (const auto& name : *names) {
    auto st = readTunnelState(join(*dir, name));
    if (st && *st) states.push_back(std::move(**st));
  }
  return states;
}

void migrateLegacyState() {
  auto legacy = legacyStatePath();
  if (!legacy) return;
  auto read = readTunnelState(*legacy);
  if (!read || !*read) return;
  const daemonState& st = **read;
  if (st.Fingerprint.empty()) return;
  auto target = tunnelStatePath(st.Fingerprint);
  if (!target) return;
  struct stat existing;
  if (::stat(target->c_str(), &existing) == 0) {
    // A per-tunnel record already describes this tunnel; the legacy one is stale.
    removeTunnelState(*legacy);
    return;
  }
  if (errno != ENOENT) return;  // cannot tell whether it exists: change nothing
  if (!writeTunnelState(*target, st)) return;
  removeTunnelState(*legacy);
  auto legacyKey = legacyKeyPath();
  if (!legacyKey) return;
  auto key = readFileWhole(*legacyKey, kMaxKeyFileSize);
  if (!key) return;
  auto keyPath = keyPathFor(st.Fingerprint);
  if (!keyPath) return;
  (void)writeFileWhole(*keyPath, *key, kFileMode);
}

}  // namespace embrix
