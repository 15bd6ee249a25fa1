// The mail client against a scripted SMTP server on loopback that answers
// as told, refuses at a chosen step, or stops answering altogether.
#include "receiver/notify/smtp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace ixsentry::receiver {
namespace {

// One connection at a time, answered by the verb of each command: `replies`
// overrides the usual answer of a verb ("DATA." is the answer to the end of
// the message); a verb answered with "" gets no answer, and the server
// says nothing more on that connection. With `silent`, not even the
// greeting is sent.
class ScriptedSmtpServer {
 public:
  explicit ScriptedSmtpServer(std::map<std::string, std::string> replies, bool silent = false)
      : replies_(std::move(replies)), silent_(silent) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSmtpServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }
  // Every command received, one per line ("AUTH PLAIN ..." included).
  std::string commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }

 private:
  // Waits for the socket to be readable, giving up when the test ends.
  bool readable(int socket) {
    pollfd ready{socket, POLLIN, 0};
    while (!stop_) {
      if (poll(&ready, 1, 50) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (readable(listener_)) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      converse(client);
      ::close(client);
    }
  }

  void say(int client, const std::string& line) { (void)::send(client, line.data(), line.size(), MSG_NOSIGNAL); }

  // The usual answers, unless the script says otherwise; false once the
  // server has gone quiet.
  bool answer(int client, const std::string& verb, const std::string& usual) {
    auto scripted = replies_.find(verb);
    const std::string reply = scripted != replies_.end() ? scripted->second : usual;
    if (reply.empty()) return false;
    say(client, reply + "\r\n");
    return true;
  }

  void converse(int client) {
    if (silent_) {
      while (readable(client)) {
        char buffer[4096];
        if (::recv(client, buffer, sizeof buffer, 0) <= 0) return;
      }
      return;
    }
    say(client, "220 mail.test ESMTP\r\n");
    std::string pending;
    bool inData = false;
    bool quiet = false;
    bool loggingIn = false;
    while (readable(client)) {
      char buffer[65536];
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      if (quiet) continue;
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; !quiet && (end = pending.find(inData ? "\r\n.\r\n" : "\r\n")) != std::string::npos;) {
        if (inData) {
          pending.erase(0, end + 5);
          inData = false;
          quiet = !answer(client, "DATA.", "250 2.0.0 taken");
          continue;
        }
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 2);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          commands_ += line + "\n";
        }
        const std::string verb = line.substr(0, line.find_first_of(" :"));
        if (verb == "EHLO") {
          quiet = !answer(client, verb, "250-mail.test\r\n250 AUTH PLAIN");
        } else if (verb == "DATA") {
          const auto scripted = replies_.find(verb);
          quiet = !answer(client, verb, "354 go on");
          inData = !quiet && (scripted == replies_.end() || scripted->second.starts_with("354"));
        } else if (verb == "QUIT") {
          quiet = !answer(client, verb, "221 bye");
        } else if (verb == "AUTH") {
          // The credentials follow on a line of their own.
          quiet = !answer(client, verb, "334 ");
          loggingIn = !quiet && replies_.find(verb) == replies_.end();
        } else if (loggingIn) {
          loggingIn = false;
          say(client, "235 2.7.0 welcome\r\n");
        } else {
          quiet = !answer(client, verb, "250 2.1.0 fine");
        }
      }
    }
  }

  std::map<std::string, std::string> replies_;
  bool silent_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string commands_;
  std::thread thread_;
};

const std::string message = "Subject: test\r\n\r\nbody\r\n";

SmtpSettings settingsFor(const ScriptedSmtpServer& server, std::chrono::seconds timeout) {
  SmtpSettings settings;
  settings.url = server.url();
  settings.from = "sentry@ix.example";
  settings.timeout = timeout;
  return settings;
}

// A server that never answers, at any step, holds a mail no longer than the
// client's deadline: the whole exchange is bounded, the goodbye included.
TEST(SmtpClient, AServerThatStopsAnsweringIsGivenUpAtTheDeadline) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> replies;
    bool silent;
    bool delivered;
  };
  for (const Case& c : std::vector<Case>{
           {"no greeting", {}, true, false},
           {"no answer to the message's end", {{"DATA.", ""}}, false, false},
           // The message was taken; the goodbye that follows may not hold
           // the sender either.
           {"no answer to the goodbye", {{"QUIT", ""}}, false, true},
       }) {
    ScriptedSmtpServer server(c.replies, c.silent);
    std::atomic<bool> finished{false};
    Result<void> sent;
    std::thread sender([&] {
      sent = sendMail(settingsFor(server, std::chrono::seconds(1)), {"noc@ix.example"}, message);
      finished = true;
    });
    // Past the deadline by far (but well short of libcurl's own two-minute
    // wait for an answer), the sender must be back.
    for (int waited = 0; waited < 100 && !finished; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(finished) << c.what << ": still sending 10 s after a deadline of 1 s";
    sender.join();
    EXPECT_EQ(sent.has_value(), c.delivered) << c.what << ": " << (sent ? "" : sent.error().message);
  }
}

// The server's refusal of the message itself (its sender, a recipient, its
// text) is permanent; a refused login or a temporary refusal is worth
// another try. Either way the failure quotes the server.
TEST(SmtpClient, RefusalsOfTheMessageArePermanentAndQuoteTheServer) {
  struct Case {
    std::string verb;
    std::string reply;
    bool permanent;
  };
  for (const Case& c : std::vector<Case>{
           {"MAIL", "553 5.1.8 sender refused", true},
           {"RCPT", "550 5.1.1 no such mailbox", true},
           {"DATA", "554 5.3.4 not now, not ever", true},
           {"DATA.", "554 5.6.0 line too long", true},
           {"RCPT", "450 4.2.1 try again later", false},
           {"AUTH", "535 5.7.8 bad credentials", false},
       }) {
    ScriptedSmtpServer server(std::map<std::string, std::string>{{c.verb, c.reply}});
    SmtpSettings settings = settingsFor(server, std::chrono::seconds(10));
    settings.url = "smtp://sentry@127.0.0.1:" + server.url().substr(server.url().rfind(':') + 1);
    settings.password = "pw";
    Result<void> sent = sendMail(settings, {"noc@ix.example"}, message);
    ASSERT_FALSE(sent) << c.verb;
    EXPECT_EQ(sent.error().permanent, c.permanent) << c.verb << ": " << sent.error().message;
    EXPECT_NE(sent.error().message.find(c.reply), std::string::npos) << c.verb << ": " << sent.error().message;
    EXPECT_EQ(sent.error().message.find("pw"), std::string::npos) << sent.error().message;
  }
}

// Stopping the receiver ends a mail under way at once, however long its
// deadline.
TEST(SmtpClient, AMailUnderWayEndsWhenTheSenderStops) {
  ScriptedSmtpServer server({}, true);
  SmtpSettings settings = settingsFor(server, std::chrono::seconds(120));
  const auto stop = std::make_shared<std::atomic<bool>>(false);
  settings.stop = stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    *stop = true;
  });
  Result<void> sent = sendMail(settings, {"noc@ix.example"}, message);
  stopper.join();
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message.find("stopped"), std::string::npos) << sent.error().message;
}

}  // namespace
}  // namespace ixsentry::receiver
