// A bounded single-producer, single-consumer queue of fixed-size items,
// allocated once at construction. One thread pushes, one other thread takes;
// neither blocks nor allocates.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace cv::voicehost {

template <class T>
class SpscRing {
 public:
  explicit SpscRing(std::size_t capacity)
      : capacity_(capacity + 1), items_(std::make_unique<T[]>(capacity + 1)) {}
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  // Producer: copies `item` in; false when the ring is full.
  bool Push(const T& item) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t next = tail + 1 == capacity_ ? 0 : tail + 1;
    if (next == head_.load(std::memory_order_acquire)) return false;
    items_[tail] = item;
    tail_.store(next, std::memory_order_release);
    return true;
  }

  // Consumer: the oldest item, or nullptr when empty; it stays valid until Pop.
  const T* Front() const {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return nullptr;
    return &items_[head];
  }
  void Pop() {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    head_.store(head + 1 == capacity_ ? 0 : head + 1, std::memory_order_release);
  }

 private:
  const std::size_t capacity_;  // one slot stays free to tell full from empty
  std::unique_ptr<T[]> items_;
  alignas(64) std::atomic<std::size_t> head_{0};  // the consumer's
  alignas(64) std::atomic<std::size_t> tail_{0};  // the producer's
};

}  // namespace cv::voicehost
