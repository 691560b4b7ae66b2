#pragma once
// Work that costs more than reading its input, spread over a few tasks while the input is
// still being read: items are gathered into batches, each full batch goes to a task (at
// most `max_tasks` at a time), and the batches' results are handed back on the reading
// thread in the order the batches were gathered. A task's failure reaches the caller when
// its batch is taken; on any failure the tasks still running are waited for before the
// items they hold go (a std::async future waits in its destructor). The caller writes the
// two steps against BatchSteps, which is declared here: the batches run nothing else.
#include <cstddef>
#include <deque>
#include <future>
#include <utility>
#include <vector>

namespace nubelia {

template <typename Item, typename Result>
class BatchSteps {
 public:
  virtual ~BatchSteps() = default;
  // Works one batch: on a task, several at once (or on the reading thread for the last,
  // partial batch).
  virtual Result work(std::vector<Item>&& items) const = 0;
  // Takes one batch's result, on the reading thread, in the order the batches were gathered.
  virtual void take(Result&& result) = 0;
};

template <typename Item, typename Result>
class OrderedBatches {
 public:
  // `steps` outlives the batches.
  OrderedBatches(std::size_t batch_size, std::size_t max_tasks, BatchSteps<Item, Result>& steps)
      : batch_size_(batch_size), max_tasks_(max_tasks), steps_(steps) {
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
    pending_.push_back(std::async([this, items = std::move(batch_)]() mutable { return work(std::move(items)); }));
    batch_ = std::vector<Item>();
    batch_.reserve(batch_size_);
  }

  // The items of the batch being gathered.
  std::size_t gathered() const { return batch_.size(); }

  // Takes every batch still out, then works the last, partial one here.
  void finish() {
    while (!pending_.empty()) take_oldest();
    if (!batch_.empty()) steps_.take(work(std::move(batch_)));
    batch_ = std::vector<Item>();
  }

 private:
  Result work(std::vector<Item>&& items) const {
    const BatchSteps<Item, Result>& steps = steps_;
    return steps.work(std::move(items));
  }
  void take_oldest() {
    Result result = pending_.front().get();
    pending_.pop_front();
    steps_.take(std::move(result));
  }

  std::size_t batch_size_;
  std::size_t max_tasks_;
  BatchSteps<Item, Result>& steps_;
  std::vector<Item> batch_;
  std::deque<std::future<Result>> pending_;  // last member: its futures are waited for first
};

}  // namespace nubelia
