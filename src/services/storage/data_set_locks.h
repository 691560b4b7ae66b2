#pragma once
// What every caller on one data set shares, whichever bridge of this process it came
// through: the locks that keep two changes of the same records apart, and the file names of
// issues still being written. One per database file (Database::data_set_locks), so two
// bridges on one folder exclude each other and two folders never wait for each other.
#include <mutex>
#include <set>
#include <string>

namespace nubelia {

// Names held by callers that have not written their files yet. A caller holds a name
// before it looks whether the name is free anywhere else, and lets it go only once its
// files are written, so a name found free while held stays free for it.
class HeldNames {
 public:
  // Holds `name` until released; false when another caller holds it.
  bool try_hold(const std::string& name) {
    std::lock_guard guard(mutex_);
    return names_.insert(name).second;
  }
  void release(const std::string& name) {
    std::lock_guard guard(mutex_);
    names_.erase(name);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> names_;
};

struct DataSetLocks {
  // From the "not yet rectified" check to the rectifying record's insert: two at once would
  // both pass the check and cancel the amounts twice.
  std::mutex rectification;
  // A run of the recurring invoices or expenses: an occurrence is stored at most once.
  std::mutex recurring_generation;
  // A mode change with the commitment it checks or writes and the queue it starts or stops.
  std::mutex mode_change;
  // File stems of issues whose files are still being written.
  HeldNames invoice_file_stems;
};

}  // namespace nubelia
