// Who may change things: the operators of --users FILE, their passwords
// checked with libcrypt against the hashes mkpasswd writes (yescrypt,
// bcrypt, SHA-512 crypt), and their sessions. A session cookie is
// "<id>.<expiry>.<user>.<MAC>", the MAC an HMAC-SHA256 under a session key
// of its own (never the evidence key, and over a text an evidence token
// never signs), so neither can pass for the other. The cookie alone says
// who is signed in, so receivers holding the same key (--session-key-file)
// accept each other's sessions, and across restarts; a session holds while
// its user is in the users file, and signing out ends it for good through
// the store's ended sessions, which every receiver sharing the database
// reads. Failed
// sign-ins are logged without the password and slow the address that made
// them, and only a few password checks run at once, as each is costly by
// design.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "receiver/store/ended_sessions.h"

namespace ixsentry::receiver {

inline constexpr size_t sessionKeyBytes = 32;
using SessionKey = std::array<uint8_t, sessionKeyBytes>;

inline constexpr const char* sessionCookieName = "ixsentry_session";

struct OperatorAccount {
  std::string name;
  std::string hash;  // "$y$...", "$2b$...", "$6$..."
};

// The accounts of a users file: "name:hash" lines, "#" comments and blank
// lines skipped. A name is letters, digits, ".", "_", "-" and "@"; a hash
// must be yescrypt, bcrypt or SHA-512 crypt. The error names the line,
// never a hash.
Result<std::vector<OperatorAccount>> parseOperatorAccounts(std::string_view text);

// A signed-in operator.
struct OperatorSession {
  std::string user;
  int64_t expires = 0;
};

// How a sign-in went.
struct SignIn {
  enum class Outcome {
    SignedIn,
    Refused,  // wrong user name or password
    Slowed,   // this address failed lately and must wait `retryAfter`
    Busy,     // too many password checks under way
  };
  Outcome outcome = Outcome::Refused;
  std::string cookieValue;  // SignedIn: the session cookie's value
  OperatorSession session;
  int64_t retryAfter = 0;  // seconds
};

class OperatorSessions {
 public:
  // `lifetimeSeconds`: how long a session lasts from sign-in.
  // `secureCookie`: served over TLS, the cookie is never sent without it.
  // `ended`: where signed-out sessions are written and looked up; without
  // it they are kept here alone.
  OperatorSessions(std::vector<OperatorAccount> accounts, const SessionKey& key, int64_t lifetimeSeconds,
                   bool secureCookie = false, EndedSessions* ended = nullptr);
  ~OperatorSessions();
  OperatorSessions(const OperatorSessions&) = delete;
  OperatorSessions& operator=(const OperatorSessions&) = delete;

  // Checks `password` for `user`, as asked from `address` at `now`.
  SignIn signIn(const std::string& user, const std::string& password, const std::string& address, int64_t now);
  // The session a cookie value names, while valid and not signed out.
  std::optional<OperatorSession> session(std::string_view cookieValue, int64_t now) const;
  // Ends the session the cookie value names, if any, at `now`.
  void signOut(std::string_view cookieValue, int64_t now);
  // The users file read again: sessions of users no longer in it stop
  // holding at once.
  void replaceAccounts(std::vector<OperatorAccount> accounts);
  size_t accountCount() const;

  // The value of the session cookie in a Cookie header, or "".
  static std::string cookieValueOf(std::string_view cookieHeader);

  int64_t lifetimeSeconds() const { return lifetime_; }
  bool secureCookie() const { return secureCookie_; }

  // Password checks allowed at once; the rest are turned away.
  static constexpr int concurrentChecks = 2;

 private:
  std::string macHex(std::string_view id, int64_t expiry, std::string_view user, std::string_view passwordHash) const;
  // The session id and expiry of a whole, unexpired cookie of a known
  // user, ended or not.
  struct Signed {
    std::string id;
    OperatorSession session;
  };
  std::optional<Signed> signedSession(std::string_view cookieValue, int64_t now) const;
  // Whether `address` must wait before its next try; the seconds left.
  int64_t waitFor(const std::string& address, int64_t now);
  void failed(const std::string& address, int64_t now);

  SessionKey key_;
  int64_t lifetime_;
  bool secureCookie_;
  EndedSessions* endedStore_;

  mutable std::mutex mutex_;
  // Swapped whole on reload; a password check holds its own reference.
  std::shared_ptr<const std::vector<OperatorAccount>> accounts_;
  // The sessions this receiver ended, by id, with their expiry: refused
  // even while the store cannot be read.
  std::map<std::string, int64_t> ended_;
  struct Failures {
    int64_t count = 0;
    int64_t last = 0;
  };
  std::map<std::string, Failures> failures_;  // by address
  int checking_ = 0;
};

}  // namespace ixsentry::receiver
