/*
 * Lends buffers from a mutex-guarded free list, allocating when it is empty and freeing returned
 * ones when it is full.
 */
#include "host/buffer_pool.h"

namespace embrix {

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    // The buffer held so far goes back to its own pool before being overwritten, or it would leak.
    reset();
    pool_ = other.pool_;
    data_ = other.data_;
    other.pool_ = nullptr;
    other.data_ = nullptr;
  }
  return *this;
}

std::size_t PooledBuffer::size() const {
  return pool_ ? pool_->bufferSize() : 0;
}

void PooledBuffer::reset() {
  if (data_ != nullptr) pool_->give(data_);
  data_ = nullptr;
  pool_ = nullptr;
}

BufferPool::~BufferPool() {
  // Frees idle buffers only; the pool must outlive those on loan, whose reset() calls into it.
  for (std::uint8_t* p : free_) delete[] p;
}

PooledBuffer BufferPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      std::uint8_t* p = free_.back();
      free_.pop_back();
      return PooledBuffer(this, p);
    }
  }
  return PooledBuffer(this, new std::uint8_t[bufferSize_]);
}

void BufferPool::give(std::uint8_t* data) {
  {
    std::lock_guard lock(mutex_);
    if (free_.size() < maxFree_) {
      free_.push_back(data);
      return;
    }
  }
  delete[] data;
}

}  // namespace embrix
