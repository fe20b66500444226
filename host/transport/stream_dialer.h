// Transport texts → stream dialers. A transport text is one or more config
// parts joined by "|"; each part's scheme names its kind in a registry, and
// the only kind registered is "ss" (a Shadowsocks server, SIP002 or legacy
// Base64 form, with an optional "prefix" query parameter for the salt).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/error.h"
#include "host/transport/cipher.h"
#include "host/transport/connector.h"
#include "host/transport/ss_settings.h"
#include "host/transport/tunnel_connection.h"

namespace embrix::transport {

// Opens tunnel connections to any "host:port" (host: IPv4, [IPv6] or a name,
// passed on unresolved). Immutable; any number of openings may run at once.
class StreamDialer {
 public:
  virtual ~StreamDialer() = default;

  // The deadline bounds only the connect to the server. When this returns,
  // the TCP connection stands and nothing has been sent yet.
  virtual asio::awaitable<Result<std::unique_ptr<TunnelConnection>>> open(
      asio::any_io_executor executor, std::string target, Deadline deadline) const = 0;

  asio::awaitable<Result<std::unique_ptr<TunnelConnection>>> open(
      asio::io_context& context, std::string target, Deadline deadline = kNoDeadline) const {
    return open(context.get_executor(), std::move(target), deadline);
  }

  // open in two steps, for a caller that connects ahead of need: the TCP
  // connection to the server, made exactly as open makes it, and later the
  // tunnel over it (keys and salt are drawn then, nothing is sent yet).
  virtual asio::awaitable<Result<asio::ip::tcp::socket>> connectServer(
      asio::any_io_executor executor, Deadline deadline) const = 0;
  virtual Result<std::unique_ptr<TunnelConnection>> openOver(asio::ip::tcp::socket socket,
                                                             std::string target) const = 0;
};

// Parses the text and derives the keys; opens no connection. The text is
// read by readTunnelSettings, as an access key's is.
Result<std::shared_ptr<const StreamDialer>> buildStreamDialer(std::string_view transportText);
std::shared_ptr<const StreamDialer> buildStreamDialer(SsSettings settings);

// Whether reading a key derives its master key. Only what dials needs it:
// the native host, which checks a key and names its tunnel, leaves it, and
// so never loads the cipher library nor holds key material.
enum class MasterKey { derive, leave };

// Reads a transport text, one or more config parts joined by "|", into the
// settings of its one "ss" part; the error is the one building reports.
// Left underived, the settings' master key is empty.
Result<SsSettings> readTunnelSettings(std::string_view transportText,
                                      MasterKey masterKey = MasterKey::derive);

// Reads one "ss" part (SIP002 first, then the legacy form).
Result<SsSettings> parseSsPart(std::string_view part);

}  // namespace embrix::transport
