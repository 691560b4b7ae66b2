// Work handed to a bounded set of threads: a slow piece holds up only its own slot, no
// more pieces run than there are slots, failures reach wait(), and nothing outlives the set.
#include "utils/task_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

using namespace nubelia;
using namespace std::chrono_literals;

namespace {

// A gate the first piece waits at; bounded, so a fault fails the test rather than hanging it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// `work` as a piece of the set.
template <class Work>
std::unique_ptr<TaskSlots::Piece> piece(Work work) {
  class Run : public TaskSlots::Piece {
   public:
    explicit Run(Work work) : work_(std::move(work)) {}
    void run() override { work_(); }

   private:
    Work work_;
  };
  return std::make_unique<Run>(std::move(work));
}

}  // namespace

TEST(TaskSlots, ASlowPieceHoldsUpOnlyItsOwnSlot) {
  Gate gate;
  std::atomic<int> done{0};
  std::atomic<bool> slow_done{false};
  TaskSlots slots(2);
  slots.run(piece([&] {
    gate.wait();
    slow_done = true;
  }));
  // Each of these waits for a free slot: the second one, never the slow first.
  for (int i = 0; i < 6; ++i) slots.run(piece([&] { ++done; }));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (done < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done, 6);
  EXPECT_FALSE(slow_done);
  gate.open();
  slots.wait();
  EXPECT_TRUE(slow_done);
}

TEST(TaskSlots, NoMorePiecesRunThanThereAreSlots) {
  std::atomic<int> inside{0}, most{0};
  {
    TaskSlots slots(3);
    for (int i = 0; i < 40; ++i) {
      slots.run(piece([&] {
        const int now = ++inside;
        int seen = most;
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(2ms);
        --inside;
      }));
    }
    slots.wait();
  }
  EXPECT_EQ(most, 3);
}

TEST(TaskSlots, WaitRethrowsTheFirstFailureOnceEveryPieceIsDone) {
  std::atomic<int> done{0};
  TaskSlots slots(2);
  slots.run(piece([] { throw std::runtime_error("first"); }));
  for (int i = 0; i < 5; ++i) {
    slots.run(piece([&] {
      std::this_thread::sleep_for(2ms);
      ++done;
    }));
  }
  try {
    slots.wait();
    ADD_FAILURE() << "the failure was not passed on";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_EQ(done, 5);
  slots.wait();  // told once
}

TEST(TaskSlots, TheSetEndsOnlyAfterItsPieces) {
  std::atomic<int> done{0};
  {
    TaskSlots slots(4);
    for (int i = 0; i < 8; ++i) {
      slots.run(piece([&] {
        std::this_thread::sleep_for(5ms);
        ++done;
      }));
    }
  }
  EXPECT_EQ(done, 8);
}
