#include "common/url_redaction.h"
#include "common/url_authority.h"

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

TEST(URLAuthority, SplitsAtTheLastAtSignAndFindsTheHost) {
  struct Case {
    const char* url;
    std::optional<std::string_view> userInfo;
    std::optional<std::string_view> password;
    std::string_view host;
  };
  const Case cases[] = {
      {"http://h:80/a@b", std::nullopt, std::nullopt, "h"},
      {"https://u:p@ss@h:443?x", "u:p@ss", "p@ss", "h"},
      {"http://u@h#f", "u", std::nullopt, "h"},
      {"http://u:@[2001:db8::1]:80/", "u:", "", "2001:db8::1"},
      {"http://[::1/", std::nullopt, std::nullopt, ""},
      {"http://", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<URLAuthority> authority = splitURLAuthority(c.url);
    ASSERT_TRUE(authority.has_value());
    EXPECT_EQ(authority->userInfo, c.userInfo);
    EXPECT_EQ(authority->password(), c.password);
    EXPECT_EQ(authority->host(), c.host);
  }
  EXPECT_FALSE(splitURLAuthority("host:80/path").has_value());
}

}  // namespace
}  // namespace ixsentry
