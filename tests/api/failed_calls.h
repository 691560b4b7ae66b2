#pragma once
// The check that a page method whose store fails answers {ok: false, [rows: [],] error}
// and writes one log line, the method's name followed by " failed".
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "support/log_capture.h"
#include "utils/json.h"

namespace nubelia::test {

struct FailedCall {
  const char* method;
  Json args;
  bool list;  // a list method also answers `rows` empty
};

inline void expect_failed_calls(const std::function<Json(const std::string&, const Json&)>& call,
                                const std::vector<FailedCall>& rows) {
  const std::vector<std::string> list_keys = {"ok", "rows", "error"}, plain_keys = {"ok", "error"};
  for (const auto& row : rows) {
    LogCapture log("api.app_api");
    const Json answer = call(row.method, row.args);
    EXPECT_EQ(keys_of(answer), row.list ? list_keys : plain_keys) << row.method << answer;
    if (row.list) {
      EXPECT_EQ(answer["rows"], Json::array()) << row.method;
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << row.method;
    EXPECT_EQ(lines[0].rfind(std::string("error - ") + row.method + " failed", 0), 0u) << lines[0];
  }
}

}  // namespace nubelia::test
