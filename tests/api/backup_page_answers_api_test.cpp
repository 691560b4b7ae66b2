// What the backup card's page methods answer, and what a backup tells the page and the
// settings, in the order a user meets them: one row per step over one bridge.
#include <filesystem>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "config/secure_config.h"
#include "services/backup/backup_format.h"
#include "services/backup/backups.h"
#include "services/storage/database_file.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

// Walks one user's path through the backup card and pins the answer at every step. The steps share
// one bridge and one remembered file name, so each row builds on what the earlier ones left behind
// and their order cannot change. Values that differ from run to run, such as names, sizes and
// times, are first turned into true or false, which lets a row compare its whole answer at once.
// The events sent to the page and the stored settings are checked against the same file name.
class BackupPageAnswers : public BridgePageTest {
 protected:
  SecureConfig& config() { return *api_->secure_config(); }
  // The payload of the last event the page was sent on `channel`.
  Json last_event(const std::string& channel) const {
    const auto scripts = scripts_with("\"" + channel + "\"");
    if (scripts.empty()) return nullptr;
    const std::string& s = scripts.back();
    // The payload starts after the first comma and space, which follow the channel name, and runs
    // to the last ");" of the script. Searching for the end from the back keeps a ");" inside a
    // payload text from cutting it short.
    const auto open = s.find(", ") + 2;
    return Json::parse(s.substr(open, s.rfind(");") - open));
  }
};

TEST_F(BackupPageAnswers, EachStepAnswersAsPinned) {
  ASSERT_TRUE(api_->backups()) << "no backup service";
  auto opener = std::make_shared<RecordingOpener>();
  api_->set_opener(opener);
  config().set("backup_settings", Json{{"upload_to_cloud", false}});
  const std::string folder = api_->folders().backups().string();
  // Eight digits, six digits and an optional counter, as in nubelia_backup_20250102_030405.nbk or
  // the same name with _2 before the extension.
  static const std::regex backup_name(R"(nubelia_backup_\d{8}_\d{6}(_\d+)?\.nbk)");
  // Set by `plain` whenever an answer holds a file name, and read by the later rows.
  std::string filename;
  // A made backup's file name and size as whether they are one; the name kept for later rows.
  const auto plain = [&](Json answer) {
    // Handled before the path and the timestamp, because both are compared with the name taken
    // here.
    if (answer.contains("filename") && answer["filename"].is_string()) {
      filename = answer["filename"];
      answer["filename"] = std::regex_match(filename, backup_name);
    }
    if (answer.contains("local_path") && answer["local_path"].is_string())
      answer["local_path"] = answer["local_path"] == (fs::path(folder) / filename).string();
    if (answer.contains("timestamp") && answer["timestamp"].is_string())
      answer["timestamp"] = "nubelia_backup_" + answer["timestamp"].get<std::string>() + ".nbk" == filename;
    if (answer.contains("size_bytes")) answer["size_bytes"] = answer["size_bytes"].get<std::uint64_t>() > 0;
    return answer;
  };
  const Json made = {
      {"ok", true}, {"size_bytes", true}, {"uploaded", false}, {"filename", true}, {"upload_error", nullptr}};
  struct Row {
    const char* what;
    std::function<Json()> step;
    Json expected;
  };
  // Rows may be added only where the state fits: the first needs a bridge without backups, and the
  // one with an own password comes before the backup that has to open with it.
  const std::vector<Row> rows = {
      {"the card before any backup",
       [&] { return call("get_backup_settings"); },
       {{"ok", true},
        {"enabled", true},
        {"idle_minutes", 30},
        {"has_custom_password", false},
        {"last_backup_at", nullptr},
        {"backup_error", nullptr}}},
      {"a backup now", [&] { return plain(call("force_backup")); }, made},
      {"the page told of it",
       [&] { return plain(last_event("backup:complete")); },
       {{"success", true},
        {"local_path", true},
        {"filename", true},
        {"size_bytes", true},
        {"timestamp", true},
        {"uploaded", false}}},
      {"the settings stamped with it",
       [&] {
         // The stamp in the settings is the middle part of the file name, so it is rebuilt into a
         // name and compared.
         return Json("nubelia_backup_" + config().get("backup_settings")["last_backup"].get<std::string>() + ".nbk" ==
                     filename);
       },
       true},
      {"the card after it",
       [&] {
         Json card = call("get_backup_settings");
         card["last_backup_at"] = "nubelia_backup_" + card["last_backup_at"].get<std::string>() + ".nbk" == filename;
         return card;
       },
       {{"ok", true},
        {"enabled", true},
        {"idle_minutes", 30},
        {"has_custom_password", false},
        {"last_backup_at", true},
        {"backup_error", nullptr}}},
      {"an own password",
       [&] { return call("set_backup_password", Json::array({"pw"})); },
       {{"ok", true}, {"has_custom_password", true}}},
      {"a backup now under it",
       [&] {
         // Running `plain` first moves `filename` on to the new backup, so the next line opens
         // this file and not the earlier one.
         Json answer = plain(call("force_backup"));
         answer["opens"] =
             !decrypt_backup_bytes(read_database_bytes((fs::path(folder) / filename).string()), "pw").empty();
         return answer;
       },
       {{"ok", true},
        {"size_bytes", true},
        {"uploaded", false},
        {"filename", true},
        {"upload_error", nullptr},
        {"opens", true}}},
      {"the backup folder shown",
       [&] {
         Json answer = call("open_backup_folder");
         // The opener's list is never cleared in this test, so a single entry also shows that no
         // earlier step opened a folder.
         answer["opened"] = opener->opened;
         return answer;
       },
       {{"ok", true}, {"path", folder}, {"opened", Json::array({folder})}}},
      {"the schedule running, nothing busy",
       [&] {
         // Picks three fields, so the rest of the status is left unpinned.
         const Json status = api_->backups().schedule->get_backup_status();
         return Json{{"scheduler_running", status["scheduler_running"]},
                     {"is_busy", status["is_busy"]},
                     {"last_error", status["last_error"]}};
       },
       {{"scheduler_running", true}, {"is_busy", false}, {"last_error", nullptr}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A row that does not match is reported and the walk goes on, so later failures may follow
    // from the first one.
    EXPECT_EQ(row.step(), row.expected);
  }
}

}  // namespace
}  // namespace nubelia::test
