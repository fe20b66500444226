// A pool of fixed-size copy buffers shared by every connection, so a busy
// relay recycles its buffers and an idle one holds none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace embrix::socks5 {

constexpr std::size_t kCopyBufferSize = 32768;

class BufferPool {
 public:
  class Lease;

  // The process-wide pool of kCopyBufferSize buffers.
  static BufferPool& shared();

  explicit BufferPool(std::size_t bufferSize, std::size_t maxIdle)
      : bufferSize_(bufferSize), maxIdle_(maxIdle) {}

  Lease take();

 private:
  friend class Lease;
  void give(std::unique_ptr<std::uint8_t[]> buffer);

  std::size_t bufferSize_;
  std::size_t maxIdle_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<std::uint8_t[]>> idle_;
};

// One borrowed buffer, returned to its pool when the lease ends.
class BufferPool::Lease {
 public:
  Lease(BufferPool* pool, std::unique_ptr<std::uint8_t[]> buffer)
      : pool_(pool), buffer_(std::move(buffer)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (buffer_) pool_->give(std::move(buffer_));
  }

  std::span<std::uint8_t> bytes() { return {buffer_.get(), pool_->bufferSize_}; }

 private:
  BufferPool* pool_;
  std::unique_ptr<std::uint8_t[]> buffer_;
};

}  // namespace embrix::socks5
