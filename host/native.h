// The native messaging channel between the browser extension and this
// process: frames on standard input and output, request decoding, the
// command table and the request loop.
//
// Frame (both directions):
//   +----------------------------+---------------------------+
//   | length: uint32 little-end. | length bytes of JSON text |
//   +----------------------------+---------------------------+
// Requests are 1 to kMaxNativeRequest bytes; replies have no limit of their own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "host/error.h"
#include "host/json.h"

namespace embrix {

constexpr std::size_t kMaxNativeRequest = std::size_t{1} << 20;

// One request from the extension; a member it did not send stays empty.
struct NativeRequest {
  std::string Cmd;          // "cmd": selects the handler
  std::string Key;          // "key": pasted access key text (start, probe)
  std::string Fingerprint;  // "fingerprint": one tunnel, or empty for all (stop)
};

// A command handler: its success reply (with "ok": true), or the error that
// becomes the error reply.
using CommandHandler = Result<json::OutObject> (*)(const NativeRequest&);

// Reads one request's JSON bytes from `fd`. A clean end of input (before a
// frame, or right after a length prefix) is ErrorCode::endOfStream; an end
// inside a prefix or body is "unexpected EOF" (ErrorCode::unexpectedEnd).
Result<std::string> readNative(int fd);

// Decodes a request: member names match case-folded, the later duplicate
// wins, null leaves a field empty, and a known member holding anything but
// text or null fails the whole request.
Result<NativeRequest> decodeNativeRequest(std::string_view json);

// Decodes and dispatches one request; failures become the error reply.
json::OutObject handleNative(std::string_view json);

// Writes one reply frame to `fd` unbuffered, then asks for a file sync.
Status writeNative(int fd, const json::OutObject& reply);

// Logs "native: <message>" and builds the error reply for `error`.
json::OutObject fail(const Error& error);

// Serves requests from standard input until it ends; the error that ended
// the loop otherwise.
Status nativeLoop();

}  // namespace embrix
