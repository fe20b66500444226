// The server's direction of a tunnel connection without its I/O: the
// server's salt, length blocks and payloads (chunk_format.h), opened in place
// in a pooled read buffer that the connection fills with what the server
// has sent. Holds no buffer while nothing is unread.
#pragma once

#include <asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

#include "host/buffer_pool.h"
#include "host/error.h"
#include "host/transport/cipher.h"

namespace embrix::transport {

class ChunkReader {
 public:
  using Chunk = std::span<const std::uint8_t>;

  ChunkReader(const CipherSpec& cipher, SecretBytes masterKey)
      : cipher_(&cipher), masterKey_(std::move(masterKey)) {}

  // The next chunk complete in the buffer (maybe empty), an error kept from
  // completeChunks, or nothing when more bytes are needed.
  Result<std::optional<Chunk>> nextChunk();
  // Fills `out` with the chunks complete in the buffer behind the one just
  // handed out; an error among them is kept for the next call of nextChunk.
  std::size_t completeChunks(std::span<asio::const_buffer> out);

  // Room for the server's next bytes: takes a buffer when none is held.
  std::span<std::uint8_t> room();
  void received(std::size_t count) { readEnd_ += count; }
  // The server had nothing: an empty buffer goes back, so an idle
  // connection holds none.
  void releaseIfEmpty();
  // Gives the buffer back when everything in it has been handed out.
  void releaseIfIdle();

  // The rest of the chunk being handed out by read().
  std::size_t restSize() const { return currentSize_; }
  void setRest(Chunk chunk);
  Chunk takeRest();
  std::size_t copyRest(asio::mutable_buffer out);

  // How a failed read of the server reads at this point: the end of the
  // stream as ErrorCode::endOfStream (clean) or ErrorCode::unexpectedEnd, or
  // nothing for any other error.
  std::optional<Error> endError(std::error_code ec) const;
  // Any other read error, with the step that failed in front.
  Error stageError(Error cause) const;

 private:
  enum class Stage { salt, length, payload };
  Result<std::optional<Chunk>> parseNext();

  const CipherSpec* cipher_;
  // Needed until the server's salt comes; wiped then, or when the connection
  // ends without one.
  SecretBytes masterKey_;
  std::optional<Aead> aead_;
  Stage stage_ = Stage::salt;
  std::size_t payloadSize_ = 0;
  PooledBuffer buffer_;
  std::size_t readPos_ = 0;  // raw bytes not yet parsed: [readPos_, readEnd_)
  std::size_t readEnd_ = 0;
  const std::uint8_t* current_ = nullptr;  // rest of the chunk being handed out
  std::size_t currentSize_ = 0;
  std::optional<Error> pendingError_;
};

}  // namespace embrix::transport
