#include "common/url_redaction.h"

#include <gtest/gtest.h>

namespace ixsentry {
namespace {

TEST(RedactedURL, ReplacesOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:9990/strayframes", "http://127.0.0.1:9990/strayframes"},
      {"https://user:secret@collector.example/x", "https://user:xxxxx@collector.example/x"},
      {"https://user@collector.example/x", "https://user@collector.example/x"},
      {"https://user:@h/", "https://user:xxxxx@h/"},
      {"http://u:p@ss@h:80/a?b=c@d", "http://u:xxxxx@h:80/a?b=c@d"},
      {"http://h/path@with:colon", "http://h/path@with:colon"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactedURL(in), want) << in;
}

TEST(RedactURLIn, RewritesEveryQuotedCopy) {
  std::string url = "http://a:pw@h/x";
  EXPECT_EQ(redactURLIn("Post \"http://a:pw@h/x\": refused (http://a:pw@h/x)", url),
            "Post \"http://a:xxxxx@h/x\": refused (http://a:xxxxx@h/x)");
  EXPECT_EQ(redactURLIn("no url here", url), "no url here");
}

}  // namespace
}  // namespace ixsentry
