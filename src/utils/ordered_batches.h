#pragma once
// Work that costs more than reading its input, spread over a few tasks while the input is
// still being read: items are gathered into batches, each full batch goes to a task (at
// most `max_tasks` at a time), and the batches' results are handed back on the reading
// thread in the order the batches were gathered. A task's failure reaches the caller when
// its batch is taken; on any failure the tasks still running are waited for before the
// items they hold go (a std::async future waits in its destructor).
#include <cstddef>
#include <deque>
#include <future>
#include <utility>
#include <vector>

namespace nubelia {

template <typename Item, typename Result, typename Work, typename Take>
class OrderedBatches {
 public:
  // `work(std::vector<Item>&&) -> Result` runs on a task (or on this thread for the last,
  // partial batch); `take(Result&&)` runs on this thread, in order.
  OrderedBatches(std::size_t batch_size, std::size_t max_tasks, Work work, Take take)
      : batch_size_(batch_size), max_tasks_(max_tasks), work_(std::move(work)), take_(std::move(take)) {
    batch_.reserve(batch_size_);
  }

  void add(Item item) {
    batch_.push_back(std::move(item));
    if (batch_.size() >= batch_size_) send();
  }

  // Sends the batch gathered so far to a task, full or not (nothing when none is gathered).
  void send() {
    if (batch_.empty()) return;
    if (pending_.size() >= max_tasks_) take_oldest();
    // The default policy runs the batch on the calling thread, when it is taken, if no
    // thread can be started.
    pending_.push_back(std::async([this, items = std::move(batch_)]() mutable { return work_(std::move(items)); }));
    batch_ = std::vector<Item>();
    batch_.reserve(batch_size_);
  }

  // The items of the batch being gathered.
  std::size_t gathered() const { return batch_.size(); }

  // Takes every batch still out, then works the last, partial one here.
  void finish() {
    while (!pending_.empty()) take_oldest();
    if (!batch_.empty()) take_(work_(std::move(batch_)));
    batch_ = std::vector<Item>();
  }

 private:
  void take_oldest() {
    Result result = pending_.front().get();
    pending_.pop_front();
    take_(std::move(result));
  }

  std::size_t batch_size_;
  std::size_t max_tasks_;
  Work work_;
  Take take_;
  std::vector<Item> batch_;
  std::deque<std::future<Result>> pending_;  // last member: its futures are waited for first
};

}  // namespace nubelia
