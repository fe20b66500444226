#include "host/socks5/buffer_pool.h"

namespace embrix::socks5 {

BufferPool& BufferPool::shared() {
  // Enough idle buffers for a burst of datagram traffic without pinning much.
  static BufferPool pool(kCopyBufferSize, 64);
  return pool;
}

BufferPool::Lease BufferPool::take() {
  std::unique_ptr<std::uint8_t[]> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      buffer = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!buffer) buffer.reset(new std::uint8_t[bufferSize_]);
  return Lease(this, std::move(buffer));
}

void BufferPool::give(std::unique_ptr<std::uint8_t[]> buffer) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < maxIdle_) idle_.push_back(std::move(buffer));
}

}  // namespace embrix::socks5
