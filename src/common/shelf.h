// A few large working buffers kept between uses, for whichever thread needs
// one next. A buffer of megabytes taken fresh for each upload is mapped
// fresh by the allocator, and every page of it is faulted in and zeroed
// again: on a busy receiver that costs more processor time than filling it.
// A shelf keeps at most a fixed number, so what it holds between uploads
// stays bounded; what is to be kept (its size) the caller judges.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace ixsentry {

template <typename T>
class Shelf {
 public:
  explicit Shelf(size_t most) : most_(most) { items_.reserve(most); }
  Shelf(const Shelf&) = delete;
  Shelf& operator=(const Shelf&) = delete;

  // One put back before, or nothing when the shelf is empty.
  std::optional<T> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.back()));
    items_.pop_back();
    return item;
  }

  // Keeps `item` for a later take(), unless the shelf is full: it then goes.
  void put(T item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.size() < most_) items_.push_back(std::move(item));
  }

 private:
  std::mutex mutex_;
  const size_t most_;
  std::vector<T> items_;
};

}  // namespace ixsentry
