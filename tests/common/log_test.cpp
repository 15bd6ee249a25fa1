#include "common/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/log_capture.h"

namespace ixsentry {
namespace {

TEST(FormatMessage, FillsVerbsInOrder) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {formatMessage("Listening on %v and submitting to %v", "eth1", "http://x/"),
       "Listening on eth1 and submitting to http://x/"},
      {formatMessage("Listening on %v and submitting to %v", "", "e"), "Listening on  and submitting to e"},
      {formatMessage("Could not upload %d records: HTTP %v", 3, 500), "Could not upload 3 records: HTTP 500"},
      {formatMessage("%v", int64_t{-7}), "-7"},
      {formatMessage("%v", uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {formatMessage("100%% sure %v", std::string("yes")), "100% sure yes"},
      {formatMessage("huh %v"), "huh %!v(MISSING)"},
      {formatMessage("trailing %"), "trailing %"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogPrefix, IsLocalDateAndTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(formatLogPrefix(1765769222), "2025/12/15 03:27:02 ");
  setenv("TZ", "Europe/Amsterdam", 1);
  tzset();
  EXPECT_EQ(formatLogPrefix(1765769222), "2025/12/15 04:27:02 ");
  unsetenv("TZ");
  tzset();
}

TEST(LogMessage, AddsNewlineOnlyWhenMissing) {
  testing::LogCapture capture;
  logMessage("one");
  logMessage("two\n");
  logMessage("");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  std::regex form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, form)) << line;
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"one", "two", ""}));
  EXPECT_EQ(lines[1].find('\n'), lines[1].size() - 1);  // no doubled newline
}

// A database's error text spans lines ("ERROR: ...\nDETAIL: ...\n"); the
// log keeps each message on one line all the same.
TEST(LogMessage, LineBreaksInsideAMessageAreFlattened) {
  testing::LogCapture capture;
  logMessage("Could not store: ERROR:  no\nDETAIL:  why\r\n  HINT:  fix\n\n");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Could not store: ERROR:  no; DETAIL:  why; HINT:  fix"}));
}

TEST(LogMessage, LinesFromManyThreadsStayWhole) {
  testing::LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logf("thread %v line %v", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 800u);
  std::regex form(R"(thread \d line \d+)");
  for (const auto& m : messages) EXPECT_TRUE(std::regex_match(m, form)) << m;
}

}  // namespace
}  // namespace ixsentry
