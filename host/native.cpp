/*
 * Turns a byte stream of length-prefixed JSON frames into command calls and writes one framed
 * reply for each request. nativeLoop drives it in strict alternation: readNative takes a frame,
 * handleNative decodes it and looks the command up in a static table, and writeNative sends the
 * result before the next read. Errors fall into two groups. A request that cannot be decoded, is
 * unknown or fails in its handler becomes an error reply and the loop goes on, while a failed
 * read, a bad length or a failed write ends the loop.
 */
#include "host/native.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "host/daemon.h"
#include "host/log.h"
#include "host/probe.h"
#include "host/unicode.h"
#include "host/version.h"

namespace embrix {

namespace {

// Names as the platform's standard streams are named in error texts.
constexpr std::string_view kStdinName = "/dev/stdin";
constexpr std::string_view kStdoutName = "/dev/stdout";

struct Command {
  std::string_view name;  // compared byte for byte, case-sensitive
  // A plain function pointer, so the table's lambdas cannot capture; what a handler needs must
  // come through the request.
  CommandHandler handler;
};

// The extension's commands.
const std::vector<Command>& commandTable() {
  // Built on the first call and shared by later ones.
  static const std::vector<Command> table = {
      {"start", [](const NativeRequest& r) { return startCommand(r.Key); }},
      {"stop", [](const NativeRequest& r) { return stopCommand(r.Fingerprint); }},
      {"status", [](const NativeRequest&) { return statusCommand(); }},
      {"probe", [](const NativeRequest& r) { return probeCommand(r.Key); }},
      // Lets an extension tell which host it talks to before relying on
      // what a version added.
      {"version",
       [](const NativeRequest&) -> Result<json::OutObject> {
         return json::OutObject{{"ok", true}, {"version", std::string(programVersion())}};
       }},
  };
  return table;
}

// Reads exactly out.size() bytes. `got` tells how far it came before an end
// of input, so the caller can tell a clean end from a cut-off message.
Status readFull(int fd, std::string& out, std::size_t& got) {
  // Reset on entry, since readNative passes the same counter for prefix and body.
  got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("read", kStdinName, errno));
    if (n == 0) {
      if (got == 0) return makeError("EOF", ErrorCode::endOfStream);
      return makeError("unexpected EOF", ErrorCode::unexpectedEnd);
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// A write may take only part of the data, so the loop drops what was accepted and offers the rest.
Status writeFull(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("write", kStdoutName, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The two arrays are parallel, so a new member needs an entry at the same index in both. On a
// match `field` gets the table's spelling, which error texts then use instead of the sender's.
std::string* fieldFor(NativeRequest& request, std::string_view member, std::string_view& field) {
  static constexpr std::string_view kNames[] = {"cmd", "key", "fingerprint"};
  std::string* fields[] = {&request.Cmd, &request.Key, &request.Fingerprint};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (json::nameMatches(member, kNames[i])) {
      field = kNames[i];
      return fields[i];
    }
  }
  return nullptr;
}

}  // namespace

Result<std::string> readNative(int fd) {
  std::string prefix(4, '\0');
  std::size_t got = 0;
  if (auto r = readFull(fd, prefix, got); !r) return std::unexpected(r.error());
  std::uint32_t n = 0;
  // Starts from the last byte, the most significant: 02 01 00 00 gives 0x0102, or 258. The cast
  // keeps bytes from 0x80 up from being sign-extended into the higher bits.
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(prefix[i]);
  // Checked before the buffer exists, so a hostile prefix costs nothing.
  if (n == 0 || n > kMaxNativeRequest)
    return makeError("bad native message length " + std::to_string(n));
  std::string body(n, '\0');
  if (auto r = readFull(fd, body, got); !r) return std::unexpected(r.error());
  return body;
}

Result<NativeRequest> decodeNativeRequest(std::string_view text) {
  auto value = json::parseTop(text);
  if (!value) return std::unexpected(value.error());
  NativeRequest request;
  // The empty Cmd matches no table entry, so handleNative answers a bare null with "unknown cmd".
  if (value->isNull()) return request;
  if (!value->isObject())
    return makeError(std::string("json: cannot read ") + value->kindName() + " into a request");
  // Kept until all members are seen; a valid later duplicate does not cancel it, so
  // {"key":1,"key":"a"} still fails.
  std::optional<Error> firstError;
  for (const auto& [name, member] : value->object) {
    std::string_view field;
    std::string* target = fieldFor(request, name, field);
    if (target == nullptr) continue;
    if (member.isNull()) {
      target->clear();
    } else if (member.isString()) {
      *target = member.text;
    } else if (!firstError) {
      firstError = Error{std::string("json: cannot read ") + member.kindName() +
                         " into text field \"" + std::string(field) + "\""};
    }
  }
  if (firstError) return std::unexpected(*firstError);
  return request;
}

json::OutObject fail(const Error& error) {
  logLine("native: " + error.message);
  return {{"error", error.message}, {"ok", false}};
}

json::OutObject handleNative(std::string_view text) {
  auto request = decodeNativeRequest(text);
  if (!request) return fail(request.error());
  for (const Command& command : commandTable()) {
    if (command.name != request->Cmd) continue;
    auto reply = command.handler(*request);
    if (!reply) return fail(reply.error());
    return *reply;
  }
  return fail(Error{"unknown cmd " + unicode::quote(request->Cmd)});
}

Status writeNative(int fd, const json::OutObject& reply) {
  const std::string text = json::encode(reply);
  const auto n = static_cast<std::uint32_t>(text.size());
  // Lowest byte first, mirroring readNative: a 300-byte reply (0x012C) is announced as 2C 01 00
  // 00.
  const char prefix[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                          static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
  if (auto r = writeFull(fd, std::string_view(prefix, 4)); !r) return r;
  if (auto r = writeFull(fd, text); !r) return r;
  // A pipe cannot be synced; the request only matters when stdout is a file.
  (void)::fsync(fd);
  return {};
}

Status nativeLoop() {
  while (true) {
    auto request = readNative(STDIN_FILENO);
    if (!request) {
      // Success here lets main exit with 0; other read errors are passed up, as the start of the
      // next frame is no longer known.
      if (request.error().code == ErrorCode::endOfStream) return {};
      return std::unexpected(request.error());
    }
    if (auto written = writeNative(STDOUT_FILENO, handleNative(*request)); !written) return written;
  }
}

}  // namespace embrix
