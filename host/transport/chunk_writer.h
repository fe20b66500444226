// The client's direction of a tunnel connection without its I/O: the salt,
// chunks sealed in place in pooled write buffers (chunk_format.h), and the
// target address header held back until the first data or the first-data
// wait takes it. The connection sends what it seals and runs the wait.
#pragma once

#include <asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "host/buffer_pool.h"
#include "host/error.h"
#include "host/transport/cipher.h"
#include "host/transport/ss_settings.h"

namespace embrix::transport {

class ChunkWriter {
 public:
  // Where the target address header is: still held back, being sent by the
  // first-data wait, or gone.
  enum class Held { held, timerSending, sent };

  // The write buffer of one chunk, and where the source's bytes go in it.
  struct Slot {
    PooledBuffer buffer;
    std::size_t offset = 0;  // where source bytes go
    std::size_t room = 0;    // how many may go there
  };

  // Makes the salt (the prefix first) and keys the AEAD with its subkey;
  // fails when either cannot be done.
  static Result<ChunkWriter> create(const SsSettings& settings, std::vector<std::uint8_t> header);

  Held held() const { return held_; }

  // Takes a write buffer; while the header is held back it goes in front and
  // the source's bytes behind it, so both travel in one chunk.
  Slot beginChunk();

  // The payload size of `slot` with `count` source bytes when the header in
  // front of them goes along (it is gone then); nothing when the first-data
  // wait has taken it meanwhile, or the slot holds no header.
  std::optional<std::size_t> takeHeader(const Slot& slot, std::size_t count);
  // Moves the source's bytes to the front of a slot whose header went alone.
  static void dropHeader(Slot& slot, std::size_t count);

  // Seals the held header alone into `buffer`, for the first-data wait.
  std::optional<asio::const_buffer> sealHeader(PooledBuffer& buffer);
  void headerGone();

  // Seals `size` payload bytes at kPayloadOffset of `buf` and the length in
  // front of them; gives the bytes to send (the salt first, in the first
  // chunk), or nothing when OpenSSL failed (the nonces are then spent and the
  // connection cannot go on).
  std::optional<asio::const_buffer> seal(std::uint8_t* buf, std::size_t size);

 private:
  ChunkWriter(Aead aead, Bytes salt, std::vector<std::uint8_t> header)
      : aead_(std::move(aead)), salt_(std::move(salt)), header_(std::move(header)) {}

  Aead aead_;
  Bytes salt_;
  bool saltSent_ = false;
  Held held_ = Held::held;
  std::vector<std::uint8_t> header_;
};

}  // namespace embrix::transport
