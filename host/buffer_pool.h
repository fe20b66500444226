// Fixed-size byte buffers shared by all connections, so that an idle
// connection holds none and a busy one allocates nothing per chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace embrix {

class BufferPool;

// A borrowed buffer; goes back to its pool when dropped.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& other) noexcept : pool_(other.pool_), data_(other.data_) {
    other.pool_ = nullptr;
    other.data_ = nullptr;
  }
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { reset(); }

  std::uint8_t* data() const { return data_; }
  std::size_t size() const;
  explicit operator bool() const { return data_ != nullptr; }
  void reset();

 private:
  friend class BufferPool;
  PooledBuffer(BufferPool* pool, std::uint8_t* data) : pool_(pool), data_(data) {}
  BufferPool* pool_ = nullptr;
  std::uint8_t* data_ = nullptr;
};

// Thread-safe; keeps at most `maxFree` idle buffers and frees the rest.
class BufferPool {
 public:
  BufferPool(std::size_t bufferSize, std::size_t maxFree)
      : bufferSize_(bufferSize), maxFree_(maxFree) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool();

  PooledBuffer take();
  std::size_t bufferSize() const { return bufferSize_; }

 private:
  friend class PooledBuffer;
  void give(std::uint8_t* data);

  const std::size_t bufferSize_;
  const std::size_t maxFree_;
  std::mutex mutex_;
  std::vector<std::uint8_t*> free_;
};

// The process's pool of `bufferSize`-byte buffers keeping at most `maxFree`
// idle. Never destroyed: buffers may come back from tasks that outlive
// statics. Users asking for the same sizes share it.
template <std::size_t bufferSize, std::size_t maxFree>
BufferPool& processPool() {
  static BufferPool* const pool = new BufferPool(bufferSize, maxFree);
  return *pool;
}

}  // namespace embrix
