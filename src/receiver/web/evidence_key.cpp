#include "receiver/web/evidence_key.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace ixsentry::receiver {

namespace {

std::string errnoText() { return std::strerror(errno); }

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What a key file holds, for its errors: "the evidence key", and what
// ends when it is made anew.
struct KeyKind {
  const char* name;
  const char* endsWithIt;
};
const KeyKind evidenceKind{"the evidence key", "links given out end with it"};
const KeyKind sessionKind{"the session key", "sessions signed with it end"};

static_assert(sizeof(EvidenceKey) == sizeof(SessionKey));

// Reads exactly the key from an open descriptor of an existing key file.
Result<EvidenceKey> readKey(int descriptor, const std::string& path, const KeyKind& kind) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0) return fail(path + ": " + errnoText());
  if (!S_ISREG(status.st_mode)) return fail(path + " is not a regular file");
  if ((status.st_mode & 077) != 0) {
    return fail(path + " has mode " + modeText(status.st_mode) + "; " + kind.name +
                " must be readable by its owner only (chmod 600 " + path + ")");
  }
  if (status.st_size != static_cast<off_t>(evidenceKeyBytes)) {
    return fail(path + " holds " + std::to_string(status.st_size) + " bytes, not a key of " +
                std::to_string(evidenceKeyBytes) + " (remove it to make a new one; " + kind.endsWithIt + ")");
  }
  EvidenceKey key{};
  size_t got = 0;
  while (got < key.size()) {
    const ssize_t read = ::read(descriptor, key.data() + got, key.size() - got);
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) {
      OPENSSL_cleanse(key.data(), key.size());
      return fail(path + ": " + (read < 0 ? errnoText() : std::string("shorter than it says")));
    }
    got += static_cast<size_t>(read);
  }
  return key;
}

Result<EvidenceKey> readExistingKey(const std::string& path, const KeyKind& kind) {
  // A symbolic link is not followed: the key file is the receiver's own.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (descriptor < 0) {
    if (errno == ELOOP) return fail(path + " is a symbolic link; " + kind.name + " must be a file of its own");
    return fail(path + ": " + errnoText());
  }
  Result<EvidenceKey> key = readKey(descriptor, path, kind);
  ::close(descriptor);
  return key;
}

bool writeWhole(int descriptor, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(descriptor, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// A new key, written whole to a file of its own (mkstemp: O_EXCL, mode
// 0600) and then linked into place. link() never replaces nor follows what
// is at `path`, so the key file appears whole or not at all, and a file or
// symbolic link put there by someone else is never written through.
Result<std::optional<EvidenceKey>> createKey(const std::string& path) {
  EvidenceKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return fail("cannot draw random bytes for a key");
  std::string temporary = path + ".new-XXXXXX";
  const int descriptor = mkstemp(temporary.data());
  if (descriptor < 0) {
    OPENSSL_cleanse(key.data(), key.size());
    return fail("cannot make " + path + ": " + errnoText());
  }
  const bool written =
      fchmod(descriptor, 0600) == 0 && writeWhole(descriptor, key.data(), key.size()) && fsync(descriptor) == 0;
  const std::string writeError = errnoText();
  ::close(descriptor);
  if (!written) {
    ::unlink(temporary.c_str());
    OPENSSL_cleanse(key.data(), key.size());
    return fail("cannot write " + path + ": " + writeError);
  }
  const bool linked = ::link(temporary.c_str(), path.c_str()) == 0;
  const int linkError = errno;
  ::unlink(temporary.c_str());
  if (!linked) {
    OPENSSL_cleanse(key.data(), key.size());
    // Another receiver made it meanwhile: that one is the key.
    if (linkError == EEXIST) return std::optional<EvidenceKey>();
    return fail("cannot make " + path + ": " + std::strerror(linkError));
  }
  // The new name lasts a power loss too: links given out before it would
  // otherwise end with a key drawn anew.
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (const int directoryDescriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      directoryDescriptor >= 0) {
    fsync(directoryDescriptor);
    ::close(directoryDescriptor);
  }
  std::optional<EvidenceKey> made(key);
  OPENSSL_cleanse(key.data(), key.size());
  return made;
}

Result<EvidenceKey> loadOrCreateKey(const std::string& path, const KeyKind& kind) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) return fail(path + ": " + errnoText());
    Result<std::optional<EvidenceKey>> created = createKey(path);
    if (!created) return std::unexpected(created.error());
    if (*created) return **created;
  }
  return readExistingKey(path, kind);
}

}  // namespace

Result<EvidenceKey> loadOrCreateEvidenceKey(const std::string& path) { return loadOrCreateKey(path, evidenceKind); }

Result<SessionKey> loadOrCreateSessionKey(const std::string& path) {
  Result<EvidenceKey> key = loadOrCreateKey(path, sessionKind);
  if (!key) return std::unexpected(key.error());
  SessionKey session{};
  std::copy(key->begin(), key->end(), session.begin());
  OPENSSL_cleanse(key->data(), key->size());
  return session;
}

}  // namespace ixsentry::receiver
