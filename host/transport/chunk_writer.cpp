/*
 * Builds the client's outgoing chunks in pooled buffers, leaving room in front of the payload for
 * the length block and, once, the salt. beginChunk copies a held header into the slot, and
 * takeHeader later decides whether that copy still counts. If sealHeader sent the header alone in
 * between, dropHeader closes the gap before seal runs. Chunks must be sent in the order they were
 * sealed, because each seal advances the nonce.
 */
#include "host/transport/chunk_writer.h"

#include <cstring>

#include "host/transport/chunk_format.h"

namespace embrix::transport {

namespace {

// Enough idle write buffers for a burst of new connections.
constexpr std::size_t kIdleWriteBuffers = 256;

BufferPool& writePool() {
  return processPool<kWriteBufferSize, kIdleWriteBuffers>();
}

}  // namespace

Result<ChunkWriter> ChunkWriter::create(const SsSettings& settings,
                                        std::vector<std::uint8_t> header) {
  Result<Bytes> salt = makeSalt(settings.cipher->keySize, settings.saltPrefix);
  if (!salt) return std::unexpected(salt.error());
  Result<SecretBytes> subkey = deriveSubkey(settings.masterKey, *salt);
  if (!subkey) return std::unexpected(subkey.error());
  Result<Aead> aead = Aead::create(*settings.cipher, *subkey);
  if (!aead) return std::unexpected(aead.error());
  return ChunkWriter(std::move(*aead), std::move(*salt), std::move(header));
}

ChunkWriter::Slot ChunkWriter::beginChunk() {
  Slot slot{writePool().take(), kPayloadOffset, kMaxPayload};
  if (held_ == Held::held) {
    std::memcpy(slot.buffer.data() + kPayloadOffset, header_.data(), header_.size());
    slot.offset += header_.size();
    // A 7-byte header moves offset up by 7 and leaves kMaxPayload - 7, so header and data together
    // stay within one chunk.
    slot.room -= header_.size();
  }
  return slot;
}

std::optional<std::size_t> ChunkWriter::takeHeader(const Slot& slot, std::size_t count) {
  // The offset tells how the slot was begun, held_ what has happened since; both must still agree.
  if (slot.offset == kPayloadOffset || held_ != Held::held) return std::nullopt;
  const std::size_t size = count + header_.size();
  headerGone();
  return size;
}

void ChunkWriter::dropHeader(Slot& slot, std::size_t count) {
  if (slot.offset == kPayloadOffset) return;
  std::uint8_t* buf = slot.buffer.data();
  // The ranges can overlap when count exceeds the header's size, hence memmove.
  std::memmove(buf + kPayloadOffset, buf + slot.offset, count);
}

std::optional<asio::const_buffer> ChunkWriter::sealHeader(PooledBuffer& buffer) {
  // Set before sealing, so a slot already carrying the header gets nothing from takeHeader.
  held_ = Held::timerSending;
  buffer = writePool().take();
  std::memcpy(buffer.data() + kPayloadOffset, header_.data(), header_.size());
  return seal(buffer.data(), header_.size());
}

void ChunkWriter::headerGone() {
  held_ = Held::sent;
  std::vector<std::uint8_t>().swap(header_);
}

std::optional<asio::const_buffer> ChunkWriter::seal(std::uint8_t* buf, std::size_t size) {
  std::uint8_t* length = buf + kSaltRoom;
  // Big-endian: 300 becomes 0x01, 0x2c.
  length[0] = static_cast<std::uint8_t>(size >> 8);
  length[1] = static_cast<std::uint8_t>(size & 0xff);
  // Both are sealed even when the first fails, so the payload is wiped too.
  const bool lengthSealed = aead_.seal(length, kLengthSize);
  if (!(aead_.seal(buf + kPayloadOffset, size) && lengthSealed)) return std::nullopt;
  std::uint8_t* start = length;
  if (!saltSent_) {
    // The salt ends right where the length block begins, whatever its size, so the bytes to send
    // are contiguous.
    start -= salt_.size();
    std::memcpy(start, salt_.data(), salt_.size());
    saltSent_ = true;
    Bytes().swap(salt_);
  }
  return asio::buffer(start, buf + kPayloadOffset + size + kTagSize - start);
}

}  // namespace embrix::transport
