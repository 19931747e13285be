// A bounded single-producer, single-consumer queue of fixed-size entries,
// allocated once at construction. One thread pushes, one other thread takes;
// neither blocks, allocates nor takes a lock, so the producer may be a host's
// audio thread.
//
// The producer owns `tail_`, the consumer `head_`; each publishes its index
// with release and reads the other's with acquire. Both indices only grow
// (64 bits do not wrap in any program's lifetime), so full and empty need no
// spare entry. The consumer reads an entry in place and releases it with Pop
// once it is done with it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace cv {

template <class T>
class SpscRing {
 public:
  // Room for `capacity` entries (at least one).
  explicit SpscRing(std::size_t capacity)
      : capacity_(std::max<std::size_t>(capacity, 1)), entries_(std::make_unique<T[]>(capacity_)) {}
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  std::size_t Capacity() const noexcept { return capacity_; }

  // Producer: `count` consecutive entries filled in place by
  // `fill(entry, index)` and published together, so the consumer sees all of
  // them or none. False, and nothing written, when fewer are free.
  template <class Fill>
  bool PushEach(std::size_t count, Fill&& fill) {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    if (capacity_ - static_cast<std::size_t>(tail - head) < count) return false;
    for (std::size_t i = 0; i < count; ++i) fill(entries_[Index(tail + i)], i);
    tail_.store(tail + count, std::memory_order_release);
    return true;
  }

  // Producer: copies `item` in; false when the ring is full.
  bool Push(const T& item) {
    return PushEach(1, [&](T& entry, std::size_t) { entry = item; });
  }

  // Consumer: entries ready to be read now.
  std::size_t Size() const noexcept {
    return static_cast<std::size_t>(tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_relaxed));
  }
  bool Empty() const noexcept { return Size() == 0; }

  // Consumer: the oldest entry, or nullptr when empty; it stays valid and
  // untouched by the producer until Pop.
  const T* Front() const noexcept {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return nullptr;
    return &entries_[Index(head)];
  }
  // Consumer: releases the oldest entry to the producer. Only after Front
  // returned one.
  void Pop() noexcept { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

 private:
  std::size_t Index(std::uint64_t position) const noexcept { return static_cast<std::size_t>(position % capacity_); }

  const std::size_t capacity_;
  std::unique_ptr<T[]> entries_;
  alignas(64) std::atomic<std::uint64_t> head_{0};  // the consumer's
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // the producer's
};

}  // namespace cv
