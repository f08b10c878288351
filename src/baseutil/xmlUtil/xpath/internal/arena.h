// Storage of a parsed or compiled expression: its nodes, operators and
// names are placed in a few blocks that the arena owns (a short expression
// takes one) instead of one heap allocation each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

namespace keel::baseutil::xmlUtil::xpath::internal {

/// Runs the destructor of an object placed in an Arena; the memory goes back
/// with the arena.
struct Destroy {
  template <class T>
  void operator()(T* p) const noexcept {
    p->~T();
  }
};

/// An object placed in an Arena. It must be dropped before its arena.
template <class T>
using Owned = std::unique_ptr<T, Destroy>;

class Arena {
 public:
  Arena() = default;
  Arena(Arena&& other) noexcept
      : head_(std::exchange(other.head_, nullptr)),
        free_(std::exchange(other.free_, nullptr)),
        left_(std::exchange(other.left_, 0)),
        blockSize_(std::exchange(other.blockSize_, 0)) {}
  Arena& operator=(Arena&&) = delete;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    while (head_ != nullptr) {
      block* prev = head_->prev;
      ::operator delete (head_, std::align_val_t{alignof(block)});
      head_ = prev;
    }
  }

  template <class T, class... A>
  Owned<T> Make(A&&... args) {
    return Owned<T>(new (Place(sizeof(T), alignof(T))) T(std::forward<A>(args)...));
  }

  /// A copy of `s` that lives as long as the arena.
  std::string_view Copy(std::string_view s) {
    if (s.empty()) return {};
    char* at = static_cast<char*>(Place(s.size(), 1));
    s.copy(at, s.size());
    return {at, s.size()};
  }

  /// `size` bytes aligned to `align` (at most the alignment of any
  /// object), alive as long as the arena.
  void* Place(std::size_t size, std::size_t align) {
    std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(free_) % align) % align;
    if (left_ < size + pad) {
      blockSize_ = std::max(blockSize_ == 0 ? kFirstBlock : std::min(blockSize_ * 2, kLargestBlock), size + align);
      void* raw = ::operator new (sizeof(block) + blockSize_, std::align_val_t{alignof(block)});
      head_ = new (raw) block{head_};
      free_ = reinterpret_cast<unsigned char*>(head_) + sizeof(block);
      left_ = blockSize_;
      pad = 0;
    }
    void* at = free_ + pad;
    free_ += pad + size;
    left_ -= pad + size;
    return at;
  }

 private:
  struct alignas(std::max_align_t) block {
    block* prev;
  };
  static constexpr std::size_t kFirstBlock = 2048;
  static constexpr std::size_t kLargestBlock = 64 * 1024;

  block* head_ = nullptr;
  unsigned char* free_ = nullptr;
  std::size_t left_ = 0;
  std::size_t blockSize_ = 0;
};

}  // namespace keel::baseutil::xmlUtil::xpath::internal
