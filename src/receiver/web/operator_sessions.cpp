#include "receiver/web/operator_sessions.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "common/log.h"
#include "receiver/core/text.h"

namespace ixsentry::receiver {

namespace {

// A failed sign-in makes its address wait 1 s before the next, each further
// one twice as long up to a minute; an address quiet this long starts anew.
constexpr int64_t longestWait = 60;
constexpr int64_t failuresForgottenAfter = 15 * 60;
// Ended sessions remembered here at most, besides the store; the first to
// expire go first past it.
constexpr size_t mostEnded = 10000;

bool nameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '@';
}

// The hashes mkpasswd writes that are worth their cost today.
bool usableHash(std::string_view hash) {
  return hash.starts_with("$y$") || hash.starts_with("$2b$") || hash.starts_with("$2a$") || hash.starts_with("$2y$") ||
         hash.starts_with("$6$");
}

std::string hex(const uint8_t* bytes, size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Whether `password` hashes to `hash`, through libcrypt.
bool passwordMatches(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  const char* result = crypt_r(password.c_str(), hash.c_str(), data.get());
  // A failure gives NULL or a text starting with "*", never the hash.
  const bool matches = result && result[0] != '*' && std::string_view(result).size() == hash.size() &&
                       CRYPTO_memcmp(result, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return matches;
}

}  // namespace

Result<std::vector<OperatorAccount>> parseOperatorAccounts(std::string_view text) {
  std::vector<OperatorAccount> accounts;
  int lineNumber = 0;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    ++lineNumber;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    const size_t colon = line.find(':');
    const std::string where = "line " + std::to_string(lineNumber);
    if (colon == std::string_view::npos) return fail(where + " is not name:hash");
    const std::string_view name = line.substr(0, colon);
    const std::string_view hash = line.substr(colon + 1);
    if (name.empty() || !std::ranges::all_of(name, nameCharacter)) {
      return fail(where + ": a user name is letters, digits, '.', '_', '-' and '@'");
    }
    if (!usableHash(hash)) return fail(where + ": the hash is not yescrypt, bcrypt or SHA-512 crypt (mkpasswd)");
    if (std::ranges::find(accounts, name, &OperatorAccount::name) != accounts.end()) {
      return fail(where + ": user " + std::string(name) + " is listed twice");
    }
    accounts.push_back({std::string(name), std::string(hash)});
  }
  if (accounts.empty()) return fail("lists no user");
  return accounts;
}

OperatorSessions::OperatorSessions(std::vector<OperatorAccount> accounts, const SessionKey& key,
                                   int64_t lifetimeSeconds, bool secureCookie, EndedSessions* ended)
    : key_(key),
      lifetime_(lifetimeSeconds),
      secureCookie_(secureCookie),
      endedStore_(ended),
      accounts_(std::make_shared<const std::vector<OperatorAccount>>(std::move(accounts))) {}

OperatorSessions::~OperatorSessions() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string OperatorSessions::macHex(std::string_view id, int64_t expiry, std::string_view user,
                                     std::string_view passwordHash) const {
  // Prefixed with what it is, so that no other text signed with some key
  // could ever read as a session's. The user's password hash is signed too
  // (never shown): a password changed in the users file and reloaded ends
  // every session signed in with the old one.
  const std::string message = "ixsentry-session\n" + std::string(id) + "." + std::to_string(expiry) + "." +
                              std::string(user) + "\n" + std::string(passwordHash);
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const uint8_t*>(message.data()),
       message.size(), mac, &length);
  return hex(mac, length);
}

int64_t OperatorSessions::waitFor(const std::string& address, int64_t now) {
  auto found = failures_.find(address);
  if (found == failures_.end()) return 0;
  if (now - found->second.last > failuresForgottenAfter) {
    failures_.erase(found);
    return 0;
  }
  const int64_t wait = std::min<int64_t>(longestWait, int64_t{1} << std::min<int64_t>(found->second.count - 1, 6));
  return std::max<int64_t>(0, found->second.last + wait - now);
}

void OperatorSessions::failed(const std::string& address, int64_t now) {
  // Addresses quiet long enough are forgotten, so the table stays small.
  std::erase_if(failures_, [now](const auto& entry) { return now - entry.second.last > failuresForgottenAfter; });
  Failures& failures = failures_[address];
  ++failures.count;
  failures.last = now;
}

SignIn OperatorSessions::signIn(const std::string& user, const std::string& password, const std::string& address,
                                int64_t now) {
  SignIn result;
  std::shared_ptr<const std::vector<OperatorAccount>> accounts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int64_t wait = waitFor(address, now); wait > 0) {
      result.outcome = SignIn::Outcome::Slowed;
      result.retryAfter = wait;
      return result;
    }
    if (checking_ >= concurrentChecks) {
      result.outcome = SignIn::Outcome::Busy;
      result.retryAfter = 1;
      return result;
    }
    ++checking_;
    accounts = accounts_;
  }
  // An unknown user costs a check as well, against another's hash, so the
  // time taken does not tell which names exist.
  auto account = std::ranges::find(*accounts, user, &OperatorAccount::name);
  const bool known = account != accounts->end();
  const bool matches = passwordMatches(password, known ? account->hash : accounts->front().hash) && known;

  std::lock_guard<std::mutex> lock(mutex_);
  --checking_;
  if (!matches) {
    failed(address, now);
    // The name only when it is one of ours: a password typed into the name
    // field must not reach the log.
    if (known) {
      logf("Sign-in refused for %v from %v: wrong password", user, address);
    } else {
      logf("Sign-in refused from %v: unknown user name", address);
    }
    result.outcome = SignIn::Outcome::Refused;
    return result;
  }
  failures_.erase(address);
  uint8_t random[16];
  if (RAND_bytes(random, sizeof random) != 1) {
    logf("Sign-in of %v from %v failed: no random bytes for a session", user, address);
    result.outcome = SignIn::Outcome::Busy;
    result.retryAfter = 1;
    return result;
  }
  const std::string id = hex(random, sizeof random);
  result.session = {user, now + lifetime_};
  result.cookieValue = id + "." + std::to_string(result.session.expires) + "." + user + "." +
                       macHex(id, result.session.expires, user, account->hash);
  result.outcome = SignIn::Outcome::SignedIn;
  logf("Operator %v signed in from %v", user, address);
  return result;
}

std::optional<OperatorSessions::Signed> OperatorSessions::signedSession(std::string_view cookieValue,
                                                                        int64_t now) const {
  // "<id>.<expiry>.<user>.<MAC>": a user name may hold dots, the others not.
  const size_t first = cookieValue.find('.');
  const size_t second = first == std::string_view::npos ? first : cookieValue.find('.', first + 1);
  const size_t last = cookieValue.rfind('.');
  if (second == std::string_view::npos || last <= second) return std::nullopt;
  const std::string_view id = cookieValue.substr(0, first);
  std::optional<int64_t> expiry = integerText(std::string(cookieValue.substr(first + 1, second - first - 1)));
  const std::string_view user = cookieValue.substr(second + 1, last - second - 1);
  const std::string_view mac = cookieValue.substr(last + 1);
  if (id.size() != 32 || !expiry || *expiry <= now || user.empty()) return std::nullopt;
  std::shared_ptr<const std::vector<OperatorAccount>> accounts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    accounts = accounts_;
  }
  // A user taken out of the users file is signed out everywhere it is read.
  auto account = std::ranges::find(*accounts, user, &OperatorAccount::name);
  if (account == accounts->end()) return std::nullopt;
  const std::string expected = macHex(id, *expiry, user, account->hash);
  if (mac.size() != expected.size() || CRYPTO_memcmp(mac.data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  return Signed{std::string(id), {std::string(user), *expiry}};
}

std::optional<OperatorSession> OperatorSessions::session(std::string_view cookieValue, int64_t now) const {
  std::optional<Signed> found = signedSession(cookieValue, now);
  if (!found) return std::nullopt;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_.contains(found->id)) return std::nullopt;
  }
  if (endedStore_) {
    Result<bool> ended = endedStore_->sessionEnded(found->id);
    // Not known to hold, so it does not: the operator signs in again later.
    if (!ended) logf("Cannot tell whether a session of %v was ended: %v", found->session.user, ended.error().message);
    if (!ended || *ended) return std::nullopt;
  }
  return found->session;
}

void OperatorSessions::signOut(std::string_view cookieValue, int64_t now) {
  // Only a session whose cookie is whole ends: a forged id ends nothing.
  std::optional<Signed> found = signedSession(cookieValue, now);
  if (!found) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(ended_, [now](const auto& entry) { return entry.second <= now; });
    while (ended_.size() >= mostEnded) {
      ended_.erase(std::ranges::min_element(ended_, {}, [](const auto& entry) { return entry.second; }));
    }
    ended_[found->id] = found->session.expires;
  }
  if (endedStore_) {
    if (Result<void> written = endedStore_->endSession(found->id, found->session.expires, now); !written) {
      logf("Operator %v signed out here only: the database could not be written: %v", found->session.user,
           written.error().message);
      return;
    }
  }
  logf("Operator %v signed out", found->session.user);
}

void OperatorSessions::replaceAccounts(std::vector<OperatorAccount> accounts) {
  auto replaced = std::make_shared<const std::vector<OperatorAccount>>(std::move(accounts));
  std::lock_guard<std::mutex> lock(mutex_);
  accounts_ = std::move(replaced);
}

size_t OperatorSessions::accountCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accounts_->size();
}

std::string OperatorSessions::cookieValueOf(std::string_view cookieHeader) {
  const std::string wanted = std::string(sessionCookieName) + "=";
  while (!cookieHeader.empty()) {
    const size_t semicolon = cookieHeader.find(';');
    std::string_view pair = cookieHeader.substr(0, semicolon);
    cookieHeader.remove_prefix(semicolon == std::string_view::npos ? cookieHeader.size() : semicolon + 1);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    if (pair.starts_with(wanted)) return std::string(pair.substr(wanted.size()));
  }
  return {};
}

}  // namespace ixsentry::receiver
