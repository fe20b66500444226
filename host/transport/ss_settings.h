// What a tunnel connection needs of an "ss" config part.
#pragma once

#include <string>

#include "host/transport/cipher.h"

namespace embrix::transport {

// The settings of an "ss" part, fixed when the dialer is built.
struct SsSettings {
  std::string serverAddress;  // "host:port", an IPv6 host in brackets; port may be missing
  const CipherSpec* cipher = nullptr;
  SecretBytes masterKey;
  Bytes saltPrefix;
};

}  // namespace embrix::transport
