#pragma once
// Work handed to a few threads while the caller goes on with what must stay on its own
// thread: at most `slots` pieces run at once, and a caller who hands over one more waits
// only until any piece is done, not the oldest, so a slow piece holds up no other. The
// threads are started as the work needs them and kept until the end. The first failure of
// a piece reaches the caller in wait(); the other pieces still run to their end. A piece is
// written by the caller against Piece, which the set declares: the set runs nothing else.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace nubelia {

class TaskSlots {
 public:
  // One piece of work handed to the set.
  class Piece {
   public:
    virtual ~Piece() = default;
    virtual void run() = 0;
  };

  explicit TaskSlots(std::size_t slots) : slots_(slots == 0 ? 1 : slots) {}
  TaskSlots(const TaskSlots&) = delete;
  TaskSlots& operator=(const TaskSlots&) = delete;
  // Waits for every piece: they may hold what the caller's frame owns.
  ~TaskSlots() {
    {
      std::unique_lock lock(mutex_);
      idle_.wait(lock, [this] { return busy_ == 0 && queue_.empty(); });
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Runs `work` on a thread of the set, once fewer than `slots` pieces are out.
  void run(std::unique_ptr<Piece> work) {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return busy_ + queue_.size() < slots_; });
    queue_.push_back(std::move(work));
    // A new thread only when no started one is free to take the piece.
    if (threads_.size() < slots_ && threads_.size() - busy_ < queue_.size()) {
      threads_.emplace_back([this] { serve(); });
    }
    lock.unlock();
    ready_.notify_one();
  }

  // Returns once every piece handed over is done; rethrows the first failure.
  void wait() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return busy_ == 0 && queue_.empty(); });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping
      std::unique_ptr<Piece> work = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      std::exception_ptr failed;
      try {
        work->run();
      } catch (...) {
        failed = std::current_exception();
      }
      work.reset();  // what the piece held goes before it counts as done
      lock.lock();
      if (failed && !failure_) failure_ = failed;
      --busy_;
      idle_.notify_all();
    }
  }

  const std::size_t slots_;
  std::mutex mutex_;
  std::condition_variable ready_;  // a piece waits, or the set stops
  std::condition_variable idle_;   // a piece is done
  std::deque<std::unique_ptr<Piece>> queue_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

}  // namespace nubelia
