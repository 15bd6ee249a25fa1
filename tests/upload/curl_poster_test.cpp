// The HTTP client of the uploads against real servers on loopback: redirects,
// proxies, error texts.
#include "upload/curl_poster.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recording_server.h"
#include "support/temp_directory.h"

namespace ixsentry {
namespace {

using testing::RecordingServer;
using testing::RefusingPort;
using testing::SeenRequest;

std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The two halves of a post's outcome: "" without a transport error, 0
// without a status.
std::string transportErrorOf(const Result<int>& outcome) { return outcome ? "" : outcome.error().message; }
int statusOf(const Result<int>& outcome) { return outcome ? *outcome : 0; }

// Answers a path from `redirects` with that status and Location, any other
// path with 200.
void answerRedirects(RecordingServer& server, std::map<std::string, std::pair<int, std::string>> redirects) {
  server.answer([redirects](const httplib::Request& request, httplib::Response& response) {
    auto found = redirects.find(request.path);
    if (found == redirects.end()) {
      response.status = 200;
      return;
    }
    response.status = found->second.first;
    response.set_header("Location", found->second.second);
  });
}

EnvironmentLookup environmentOf(std::map<std::string, std::string> variables) {
  return [variables](const char* name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

TEST(CurlPoster, FollowsRedirectsAndKeepsTheBatchForTheFinalEndpoint) {
  RecordingServer server;
  server.start();
  answerRedirects(
      server,
      {{"/a", {307, "/b"}}, {"/b", {308, server.url("/c")}}, {"/moved", {302, "/final"}}, {"/gone", {301, "/final"}}});
  CurlPoster poster(environmentOf({}));
  const std::string body = "[{\"SourceMAC\":\"02:00:00:00:00:01\"}]";

  struct Case {
    std::string path;
    std::vector<std::string> targets;
  };
  for (const Case& c : std::vector<Case>{
           {"/a", {"/a", "/b", "/c"}}, {"/moved", {"/moved", "/final"}}, {"/gone", {"/gone", "/final"}}}) {
    size_t before = server.requests().size();
    Result<int> outcome = poster.post(server.url(c.path), "application/json", bytesOf(body), {});
    EXPECT_EQ(transportErrorOf(outcome), "") << c.path;
    EXPECT_EQ(statusOf(outcome), 200) << c.path;
    std::vector<SeenRequest> seen = server.requests();
    ASSERT_EQ(seen.size() - before, c.targets.size()) << c.path;
    for (size_t i = 0; i < c.targets.size(); ++i) {
      const SeenRequest& request = seen[before + i];
      EXPECT_EQ(request.target, c.targets[i]);
      EXPECT_EQ(request.method, "POST") << request.target;
      EXPECT_EQ(request.body, body) << request.target;
      EXPECT_EQ(request.header("Content-Type"), "application/json") << request.target;
    }
  }
}

TEST(CurlPoster, TheLastStatusOfARedirectChainCounts) {
  RecordingServer server;
  server.start();
  server.answer([](const httplib::Request& request, httplib::Response& response) {
    if (request.path == "/first") {
      response.status = 307;
      response.set_header("Location", "/second");
    } else {
      response.status = 503;
    }
  });
  Result<int> outcome = CurlPoster(environmentOf({})).post(server.url("/first"), "application/pcap", bytesOf("x"), {});
  EXPECT_EQ(transportErrorOf(outcome), "");
  EXPECT_EQ(statusOf(outcome), 503);
}

TEST(CurlPoster, ASeeOtherRedirectIsFetchedWithoutTheBody) {
  RecordingServer server;
  server.start();
  answerRedirects(server, {{"/taken", {303, "/receipt"}}});
  Result<int> outcome = CurlPoster(environmentOf({})).post(server.url("/taken"), "application/json", bytesOf("[]"), {});
  EXPECT_EQ(statusOf(outcome), 200);
  std::vector<SeenRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
}

TEST(CurlPoster, RedirectsThatMustNotBeFollowedAreTransportErrors) {
  RecordingServer server;
  server.start();
  answerRedirects(
      server,
      {{"/loop", {307, "/loop"}}, {"/file", {307, "file:///etc/passwd"}}, {"/ftp", {302, "ftp://127.0.0.1/batch"}}});
  CurlPoster poster(environmentOf({}));

  Result<int> loop = poster.post(server.url("/loop"), "application/json", bytesOf("[]"), {});
  EXPECT_NE(transportErrorOf(loop), "");
  EXPECT_EQ(server.requests().size(), 11u);  // the first request and ten redirects

  for (const char* path : {"/file", "/ftp"}) {
    size_t before = server.requests().size();
    Result<int> outcome = poster.post(server.url(path), "application/json", bytesOf("[]"), {});
    EXPECT_TRUE(transportErrorOf(outcome).starts_with("Post \"" + server.url(path) + "\": "))
        << transportErrorOf(outcome);
    EXPECT_EQ(server.requests().size(), before + 1) << path;
  }
}

TEST(CurlPoster, TransportErrorsNameTheURLWithoutItsPassword) {
  RefusingPort port;
  const std::string url = "http://uploader:s3cret@127.0.0.1:" + std::to_string(port.port()) + "/bad";
  Result<int> outcome = CurlPoster(environmentOf({})).post(url, "application/json", bytesOf("[]"), {});
  EXPECT_TRUE(transportErrorOf(outcome).starts_with(
      "Post \"http://uploader:xxxxx@127.0.0.1:" + std::to_string(port.port()) + "/bad\": "))
      << transportErrorOf(outcome);
  EXPECT_EQ(transportErrorOf(outcome).find("s3cret"), std::string::npos);
  EXPECT_GT(transportErrorOf(outcome).size(), url.size() + 10) << "the reason is missing";
}

TEST(CurlPoster, AnEndpointThatStallsFailsTheAttempt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RecordingServer server;
  server.answer([released](const httplib::Request&, httplib::Response& response) {
    released.wait_for(std::chrono::seconds(30));  // holds the response back
    response.status = 200;
  });
  server.start();
  CurlPoster poster(environmentOf({}), PostLimits{std::chrono::seconds(5), std::chrono::seconds(1)});
  Result<int> outcome = poster.post(server.url("/slow"), "application/json", bytesOf("[]"), {});
  release.set_value();
  EXPECT_TRUE(transportErrorOf(outcome).starts_with("Post \"" + server.url("/slow") + "\": "))
      << transportErrorOf(outcome);
}

TEST(CurlPoster, AnEndpointThatTricklesItsAnswerFailsTheAttemptAtTheDeadline) {
  // Bytes keep coming, slowly enough to hold an upload for hours but fast
  // enough to meet the low-speed limit: only the deadline of the whole
  // attempt ends it.
  RecordingServer server;
  server.answer([](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(1'000'000, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return sink.write("x", 1);
    });
  });
  server.start();
  CurlPoster poster(environmentOf({}),
                    PostLimits{std::chrono::seconds(5), std::chrono::seconds(1), std::chrono::seconds(2)});
  const auto started = std::chrono::steady_clock::now();
  Result<int> outcome = poster.post(server.url("/trickle"), "application/json", bytesOf("[]"), {});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(transportErrorOf(outcome).starts_with("Post \"" + server.url("/trickle") + "\": "))
      << transportErrorOf(outcome);
}

// An https endpoint whose certificate no trusted authority signed.
TEST(CurlPoster, AnUntrustedCertificateIsATransportError) {
  const test_support::TempDirectory directory("upload-tls");
  const std::string key = directory.path() + "/key.pem";
  const std::string certificate = directory.path() + "/cert.pem";
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
      " -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + certificate + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << "needs the openssl tool";
  auto tls = std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str());
  ASSERT_TRUE(tls->is_valid());
  RecordingServer server(200, std::move(tls));
  server.start();

  Result<int> outcome =
      CurlPoster(environmentOf({})).post(server.url("/bad", "https"), "application/json", bytesOf("[]"), {});
  EXPECT_TRUE(transportErrorOf(outcome).starts_with("Post \"" + server.url("/bad", "https") + "\": "))
      << transportErrorOf(outcome);
  EXPECT_TRUE(server.requests().empty());
}

TEST(CurlPoster, AnHTTPProxyReceivesTheRequestWithTheAbsoluteURL) {
  RecordingServer proxy(200);
  proxy.start();
  RefusingPort wrongProxy;
  struct Case {
    std::map<std::string, std::string> environment;
  };
  const std::string proxyURL = proxy.url("");
  for (const Case& c : std::vector<Case>{
           {{{"HTTP_PROXY", proxyURL}}},
           {{{"http_proxy", proxyURL}, {"HTTP_PROXY", wrongProxy.url("")}}},
           {{{"HTTP_PROXY", proxyURL}, {"HTTPS_PROXY", wrongProxy.url("")}, {"NO_PROXY", "example.org"}}},
       }) {
    size_t before = proxy.requests().size();
    Result<int> outcome = CurlPoster(environmentOf(c.environment))
                              .post("http://collector.invalid/bad", "application/json", bytesOf("[1]"), {});
    EXPECT_EQ(transportErrorOf(outcome), "");
    EXPECT_EQ(statusOf(outcome), 200);
    std::vector<SeenRequest> seen = proxy.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_EQ(seen.back().target, "http://collector.invalid/bad");  // the absolute form
    EXPECT_EQ(seen.back().header("Host"), "collector.invalid");
    EXPECT_EQ(seen.back().body, "[1]");
  }
}

TEST(CurlPoster, NoProxyListsSendTheRequestPastTheProxy) {
  RecordingServer proxy(200);
  proxy.start();
  for (const char* noProxy : {"collector.invalid", ".invalid", "*"}) {
    Result<int> outcome = CurlPoster(environmentOf({{"HTTP_PROXY", proxy.url("")}, {"NO_PROXY", noProxy}}))
                              .post("http://collector.invalid/bad", "application/json", bytesOf("[]"), {});
    // Straight to a name that cannot resolve.
    EXPECT_NE(transportErrorOf(outcome), "") << noProxy;
  }
  EXPECT_TRUE(proxy.requests().empty());
}

// Sets process environment variables for one test and puts back what was
// there before.
class EnvironmentOverride {
 public:
  explicit EnvironmentOverride(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
      apply(name, value);
    }
  }
  ~EnvironmentOverride() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The real process environment with the upper-case form, which libcurl on
// its own would ignore.
TEST(CurlPoster, ReadsTheProxyFromTheProcessEnvironment) {
  RecordingServer proxy(200);
  proxy.start();
  EnvironmentOverride environment({{"HTTP_PROXY", proxy.url("")},
                                   {"http_proxy", std::nullopt},
                                   {"no_proxy", std::nullopt},
                                   {"NO_PROXY", std::nullopt}});
  Result<int> outcome = CurlPoster().post("http://collector.invalid/bad", "application/json", bytesOf("[]"), {});
  EXPECT_EQ(statusOf(outcome), 200) << transportErrorOf(outcome);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(ProxyForURL, PicksTheVariableOfTheSchemeLowerCaseFirst) {
  struct Case {
    const char* url;
    std::map<std::string, std::string> environment;
    const char* proxy;
    const char* noProxy;
  };
  const Case cases[] = {
      {"http://collector.example/bad", {}, "", ""},
      {"http://collector.example/bad", {{"HTTP_PROXY", "http://upper:3128"}}, "http://upper:3128", ""},
      {"http://collector.example/bad",
       {{"HTTP_PROXY", "http://upper:3128"}, {"http_proxy", "http://lower:3128"}},
       "http://lower:3128",
       ""},
      {"http://collector.example/bad",
       {{"HTTP_PROXY", "http://upper:3128"}, {"http_proxy", ""}},
       "http://upper:3128",
       ""},
      {"https://collector.example/bad",
       {{"HTTP_PROXY", "http://plain:3128"}, {"HTTPS_PROXY", "http://secure:3128"}},
       "http://secure:3128",
       ""},
      {"HTTPS://collector.example/bad", {{"https_proxy", "http://secure:3128"}}, "http://secure:3128", ""},
      {"https://collector.example/bad", {{"HTTP_PROXY", "http://plain:3128"}}, "", ""},
      {"http://collector.example/bad",
       {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.org"}, {"no_proxy", ".example"}},
       "p:1",
       ".example"},
      {"http://localhost:8080/bad", {{"HTTP_PROXY", "p:1"}}, "", ""},
      {"http://user:pw@127.0.0.9/bad", {{"HTTP_PROXY", "p:1"}}, "", ""},
      {"http://[::1]:8080/bad", {{"HTTP_PROXY", "p:1"}}, "", ""},
      {"http://[2001:db8::1]:8080/bad", {{"HTTP_PROXY", "p:1"}}, "p:1", ""},
      {"http://128.0.0.1/bad", {{"HTTP_PROXY", "p:1"}}, "p:1", ""},
  };
  for (const Case& c : cases) {
    ProxySettings settings = proxyForURL(c.url, environmentOf(c.environment));
    EXPECT_EQ(settings.proxy, c.proxy) << c.url;
    EXPECT_EQ(settings.noProxy, c.noProxy) << c.url;
  }
}

}  // namespace
}  // namespace ixsentry
