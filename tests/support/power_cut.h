#pragma once
// A power cut for SQLite files: while a PowerCut object lives, every SQLite file of the
// process goes through a layer over the default file system that notes each write and
// truncation not yet followed by a sync of that file. cut() puts each file back as the disk
// could hold it at that moment: everything synced, and of the writes since, none or (with a
// seed) a chance subset, in their order. From the cut on nothing more reaches the files
// (the closes and checkpoints of the connections still open are lost, as they would be),
// until power_back(). Connections opened before the object lives are not seen; open the
// store after it.
#include <cstdint>
#include <optional>

namespace nubelia::test {

class PowerCut {
 public:
  PowerCut();
  ~PowerCut();
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  // Without a seed every write since the file's last sync is lost; with one, each is kept
  // or lost by chance.
  void cut(std::optional<std::uint32_t> seed = std::nullopt);
  // Writes reach the files again; what is noted starts afresh.
  void power_back();
  // The writes the disk did not yet hold when cut() ran.
  int lost_writes() const;
};

}  // namespace nubelia::test
