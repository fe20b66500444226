/*
 * Decrypts one direction of a Shadowsocks stream inside a single pooled buffer. Raw bytes go into
 * the space room() offers, parseNext steps through salt, length and payload as they become
 * complete, and the chunks handed out point into that same buffer. They therefore hold only until
 * room() moves the bytes or the buffer is released, so a chunk must be used up before more is
 * read. A chunk taken in pieces is kept as the rest, and the buffer goes back once nothing is left
 * in it.
 */
#include "host/transport/chunk_reader.h"

#include <algorithm>
#include <asio/error.hpp>
#include <cstring>
#include <string>

#include "host/transport/chunk_format.h"

namespace embrix::transport {

namespace {

// Enough idle read buffers for the connections that are busy at once.
constexpr std::size_t kIdleReadBuffers = 64;

BufferPool& readPool() {
  return processPool<kReadBufferSize, kIdleReadBuffers>();
}

const char kAuthFailed[] = "failed to decrypt: message authentication failed";

}  // namespace

Result<std::optional<ChunkReader::Chunk>> ChunkReader::nextChunk() {
  // An error found by completeChunks comes out here, once, after the good chunks before it were
  // delivered.
  if (pendingError_) {
    Error e = std::move(*pendingError_);
    pendingError_.reset();
    return std::unexpected(std::move(e));
  }
  if (!buffer_) return std::nullopt;
  return parseNext();
}

std::size_t ChunkReader::completeChunks(std::span<asio::const_buffer> out) {
  std::size_t filled = 0;
  // Stops when out is full; chunks not yet parsed stay in the buffer for the next call.
  while (filled < out.size() && buffer_) {
    auto parsed = parseNext();
    if (!parsed) {
      pendingError_ = parsed.error();
      break;
    }
    if (!*parsed) break;
    out[filled++] = asio::buffer((*parsed)->data(), (*parsed)->size());
  }
  return filled;
}

// One parsing step over the raw bytes: a chunk (maybe empty), nothing when
// more bytes are needed, or an error.
Result<std::optional<ChunkReader::Chunk>> ChunkReader::parseNext() {
  for (;;) {
    std::uint8_t* raw = buffer_.data() + readPos_;
    std::size_t avail = readEnd_ - readPos_;
    switch (stage_) {
      case Stage::salt: {
        // Returning without moving readPos_ or stage_ lets the same step be tried again when more
        // bytes have come.
        if (avail < cipher_->keySize) return std::nullopt;
        Result<SecretBytes> subkey = deriveSubkey(masterKey_, std::span(raw, cipher_->keySize));
        if (!subkey) return std::unexpected(wrap("failed to create AEAD", subkey.error()));
        Result<Aead> aead = Aead::create(*cipher_, *subkey);
        if (!aead) return std::unexpected(wrap("failed to create AEAD", aead.error()));
        aead_.emplace(std::move(*aead));
        // Its last use: an open connection need not keep a copy of it.
        SecretBytes().swap(masterKey_);
        readPos_ += cipher_->keySize;
        stage_ = Stage::length;
        break;
      }
      case Stage::length: {
        if (avail < kLengthSize + kTagSize) return std::nullopt;
        if (!aead_->open(raw, kLengthSize))
          return makeError(std::string("failed to read payload size: ") + kAuthFailed);
        // The mask keeps the low 14 bits, so 0x01 0x00 gives 256 and no value exceeds 16383. A
        // payload with its tag thus always fits the read buffer.
        payloadSize_ = ((std::size_t{raw[0]} << 8) | raw[1]) & kMaxPayload;
        readPos_ += kLengthSize + kTagSize;
        stage_ = Stage::payload;
        break;
      }
      case Stage::payload: {
        // The length is already consumed and kept in payloadSize_, so a wait here does not open it
        // twice, which would upset the nonce count.
        if (avail < payloadSize_ + kTagSize) return std::nullopt;
        if (!aead_->open(raw, payloadSize_)) return makeError(kAuthFailed);
        readPos_ += payloadSize_ + kTagSize;
        stage_ = Stage::length;
        return Chunk(raw, payloadSize_);
      }
    }
  }
}

std::span<std::uint8_t> ChunkReader::room() {
  if (!buffer_) {
    buffer_ = readPool().take();
    readPos_ = readEnd_ = 0;
  } else if (readPos_ != 0) {
    // Moves the unparsed tail to the front so that a partial chunk has space to complete. The
    // ranges may overlap, hence memmove.
    std::memmove(buffer_.data(), buffer_.data() + readPos_, readEnd_ - readPos_);
    readEnd_ -= readPos_;
    readPos_ = 0;
  }
  return {buffer_.data() + readEnd_, buffer_.size() - readEnd_};
}

void ChunkReader::releaseIfEmpty() {
  // Gives back a buffer that room() took but no bytes reached.
  if (readEnd_ == 0) buffer_.reset();
}

void ChunkReader::releaseIfIdle() {
  // Both conditions matter: an unread rest still points into the buffer, and undecrypted bytes may
  // be the start of the next chunk.
  if (currentSize_ == 0 && readPos_ == readEnd_) {
    buffer_.reset();
    readPos_ = readEnd_ = 0;
  }
}

void ChunkReader::setRest(Chunk chunk) {
  current_ = chunk.data();
  currentSize_ = chunk.size();
}

// The buffer is not released here, because the returned span still points into it.
ChunkReader::Chunk ChunkReader::takeRest() {
  Chunk rest(current_, currentSize_);
  currentSize_ = 0;
  return rest;
}

std::size_t ChunkReader::copyRest(asio::mutable_buffer out) {
  // A rest of 1000 bytes copied into 400 leaves 600 for the next call.
  std::size_t n = std::min(out.size(), currentSize_);
  std::memcpy(out.data(), current_, n);
  current_ += n;
  currentSize_ -= n;
  releaseIfIdle();
  return n;
}

std::optional<Error> ChunkReader::endError(std::error_code ec) const {
  if (ec != asio::error::eof) return std::nullopt;
  // An end is clean only between chunks or before the first salt byte. After a length has been
  // read its payload is owed, even with no bytes left over.
  const bool clean = readPos_ == readEnd_ && (stage_ == Stage::length || (stage_ == Stage::salt));
  if (clean) return Error{"EOF", ErrorCode::endOfStream};
  return Error{"unexpected EOF", ErrorCode::unexpectedEnd};
}

Error ChunkReader::stageError(Error cause) const {
  if (stage_ == Stage::salt) return wrap("failed to read salt", cause);
  if (stage_ == Stage::length) return wrap("failed to read payload size", cause);
  // A payload failure gets no prefix, matching the bare text parseNext gives for one.
  return cause;
}

}  // namespace embrix::transport
