// The Shadowsocks AEAD stream protocol, as one tunnel connection speaks it.
//
// Each direction is a salt followed by chunks:
//
//   [salt: key-size bytes]                      first in the direction only
//   [length: 2 bytes, big-endian, 1..0x3FFF][tag: 16]   sealed with nonce n
//   [payload: length bytes][tag: 16]                    sealed with nonce n+1
//
// The AEAD of a direction is keyed with HKDF-SHA1(master key, salt,
// "ss-subkey"); its nonce is a 12-byte little-endian counter from zero that
// grows after every sealing. The client's first payload starts with the
// target address header (target_address.h), normally together with the first
// data: the header is held back for up to 10 ms waiting for it.
//
// Write buffer layout (one pooled buffer per chunk, sealed in place, sent in
// one write):
//
//   0        kSaltRoom - saltSize   kSaltRoom         kPayloadOffset
//   | unused | salt (first chunk)   | length + tag    | payload ... | tag |
#pragma once

#include <cstddef>

#include "host/transport/cipher.h"

namespace embrix::transport {

inline constexpr std::size_t kMaxPayload = 0x3FFF;
inline constexpr std::size_t kLengthSize = 2;
inline constexpr std::size_t kSaltRoom = kMaxKeySize;
inline constexpr std::size_t kPayloadOffset = kSaltRoom + kLengthSize + kTagSize;
inline constexpr std::size_t kWriteBufferSize = kPayloadOffset + kMaxPayload + kTagSize;
// Several full chunks per read system call.
inline constexpr std::size_t kReadBufferSize = 64 * 1024;
static_assert(kReadBufferSize >= kMaxKeySize + kLengthSize + kTagSize + kMaxPayload + kTagSize);

}  // namespace embrix::transport
