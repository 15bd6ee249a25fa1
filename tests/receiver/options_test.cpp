// The receiver's command line.
#include "receiver/receiver_options.h"

#include <gtest/gtest.h>

namespace ixsentry::receiver {
namespace {

OptionsOutcome parse(std::vector<const char*> arguments, ReceiverOptions& options) {
  arguments.insert(arguments.begin(), "ixsentry-receiver");
  return parseReceiverOptions(static_cast<int>(arguments.size()), arguments.data(), options);
}

TEST(ReceiverOptions, DefaultsAreLoopbackOnly) {
  ReceiverOptions options;
  ASSERT_EQ(parse({}, options).kind, OptionsOutcome::Run);
  EXPECT_EQ(options.listenHost, "127.0.0.1");
  EXPECT_EQ(options.listenPort, 9990);
  EXPECT_EQ(options.keepDays, 30);
  EXPECT_EQ(options.maxBodyBytes, 64u * 1024 * 1024);
  ASSERT_EQ(options.allowFrom.size(), 2u);
  EXPECT_TRUE(options.allowFrom[0].contains(*IPAddress::parse("127.0.0.1")));
  EXPECT_TRUE(options.allowFrom[1].contains(*IPAddress::parse("::1")));
  EXPECT_FALSE(options.allowFrom[0].contains(*IPAddress::parse("192.0.2.1")));
}

TEST(ReceiverOptions, ValuesInBothSpellings) {
  ReceiverOptions options;
  ASSERT_EQ(parse({"--listen", "[::]:8080", "--db=postgresql://u:p@h/db", "--allow-from", "192.0.2.0/24,2001:db8::1",
                   "--keep-days=7", "--max-body", "1000", "--ixf", "/etc/members.json"},
                  options)
                .kind,
            OptionsOutcome::Run);
  EXPECT_EQ(options.listenHost, "::");
  EXPECT_EQ(options.listenPort, 8080);
  EXPECT_EQ(options.db, "postgresql://u:p@h/db");
  ASSERT_EQ(options.allowFrom.size(), 2u);
  EXPECT_EQ(options.allowFrom[1].length, 128) << "a bare address stands for itself";
  EXPECT_EQ(options.keepDays, 7);
  EXPECT_EQ(options.maxBodyBytes, 1000u);
  EXPECT_EQ(options.ixfFile, "/etc/members.json");
}

TEST(ReceiverOptions, BadValuesAreErrorsAndHelpIsHelp) {
  for (std::vector<const char*> bad : std::vector<std::vector<const char*>>{
           {"--listen", "9990"}, {"--listen", "localhost:9990"}, {"--listen", "::1:9990"},
           {"--listen", "127.0.0.1:70000"}, {"--allow-from", "10.0.0.0/33"}, {"--allow-from", ""},
           {"--allow-from", "10.0.0.0/8,"}, {"--keep-days", "0"}, {"--keep-days", "x"}, {"--max-body", "-1"},
           {"--db"}, {"--bogus", "1"}, {"stray"}}) {
    ReceiverOptions options;
    OptionsOutcome outcome = parse(bad, options);
    EXPECT_EQ(outcome.kind, OptionsOutcome::Error) << bad[0];
    EXPECT_FALSE(outcome.message.empty());
  }
  ReceiverOptions options;
  EXPECT_EQ(parse({"--help"}, options).kind, OptionsOutcome::Help);
}

TEST(ReceiverOptions, ErrorsNeverRepeatTheDatabaseURL) {
  ReceiverOptions options;
  OptionsOutcome outcome = parse({"--db", "postgresql://u:s3cret@h/db", "--keep-days", "0"}, options);
  EXPECT_EQ(outcome.kind, OptionsOutcome::Error);
  EXPECT_EQ(outcome.message.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace ixsentry::receiver
