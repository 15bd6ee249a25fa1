// Evidence tokens and the key they are signed with: which tokens open which
// incident when, and the key file as the receiver makes, keeps and refuses it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "receiver/test_database.h"
#include "receiver/web/evidence_key.h"
#include "receiver/web/evidence_links.h"

namespace ixsentry::receiver {
namespace {

// Every byte gets the same value, so a key is fixed from run to run and two fills always give two
// different keys.
EvidenceKey keyOf(uint8_t fill) {
  EvidenceKey key;
  key.fill(fill);
  return key;
}

// Passed in as the current time, so no test here waits or reads a clock. With it `expiry` is
// 1765803600, one hour later.
constexpr int64_t now = 1765800000;
constexpr int64_t expiry = now + 3600;

// The token with one character at `at` replaced by another allowed one.
std::string flipped(std::string token, size_t at) {
  // A '1' becomes '2' and anything else becomes '1', so the character always changes. Both are
  // valid as decimal and as hex digits, so a flipped token still has the right form and only the
  // MAC can give it away.
  token[at] = token[at] == '1' ? '2' : '1';
  return token;
}

TEST(EvidenceTokens, OpenOnlyTheirIncidentUntilTheyExpire) {
  const EvidenceLinks links(keyOf(7), "https://sentry.example", 14);
  const EvidenceLinks otherKey(keyOf(8), "https://sentry.example", 14);
  const std::string token = links.token(42, expiry);
  ASSERT_TRUE(token.starts_with(std::to_string(expiry) + "."));
  // The expiry stands before this dot in plain decimal and the MAC after it; the cases below cut
  // and join tokens here.
  const size_t dot = token.find('.');

  // The MAC of a later expiry, put after the original one: the MAC covers
  // the expiry, so it cannot be extended.
  const std::string later = links.token(42, expiry + 86400);
  // This reads 1765890000 but carries the MAC made for 1765803600, so it must fail. `later` is the
  // untouched token for that same day and must still open an hour after `expiry`.
  const std::string extended = std::to_string(expiry + 86400) + token.substr(dot);

  struct Case {
    std::string name;
    std::string token;
    int64_t incident;
    int64_t at;
    bool opens;
  };
  // The last second that opens is 1765803599; at 1765803600 the token is already over. Incident
  // 420 checks that 42 is compared as a whole number and not as a prefix.
  const std::vector<Case> cases = {
      {"valid", token, 42, now, true},
      {"valid to the last second", token, 42, expiry - 1, true},
      {"expired at its expiry", token, 42, expiry, false},
      {"expired long ago", token, 42, expiry + 30 * 86400, false},
      {"another incident", token, 43, now, false},
      {"another incident with the same digits", token, 420, now, false},
      {"a flipped MAC digit", flipped(token, dot + 1), 42, now, false},
      {"the last MAC digit flipped", flipped(token, token.size() - 1), 42, now, false},
      {"a flipped expiry digit", flipped(token, dot - 1), 42, now, false},
      {"an expiry moved later", extended, 42, now, false},
      {"made for a later expiry", later, 42, expiry + 3600, true},
      {"made under another key", otherKey.token(42, expiry), 42, now, false},
      {"empty", "", 42, now, false},
      {"no MAC", std::to_string(expiry) + ".", 42, now, false},
      {"no expiry", token.substr(dot), 42, now, false},
      {"a MAC in capitals",
       token.substr(0, dot + 1) +
           [&] {
             // Only the part after the dot is raised. The cast to unsigned char is needed because
             // toupper is undefined for negative values.
             std::string mac = token.substr(dot + 1);
             for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return mac;
           }(),
       42, now, false},
      {"a signed expiry", "+" + token, 42, now, false},
      {"something after the MAC", token + "0", 42, now, false},
      {"a MAC cut short", token.substr(0, token.size() - 1), 42, now, false},
      {"an expiry past 64 bits", "99999999999999999999" + token.substr(dot), 42, now, false},
  };
  for (const Case& c : cases) EXPECT_EQ(links.opens(c.token, c.incident, c.at), c.opens) << c.name << ": " << c.token;
}

TEST(EvidenceTokens, LinksNameTheIncidentAndLastTheirLifetime) {
  // The base address has a path and a closing slash, to show that the path is kept and the slash
  // is not doubled.
  const EvidenceLinks links(keyOf(1), "https://sentry.example/ix/", 14);
  const std::string link = links.evidenceLink(42, now);
  const std::string prefix = "https://sentry.example/ix/incident?id=42&token=";
  // An assertion, since the token below is cut out by the length of this prefix.
  ASSERT_TRUE(link.starts_with(prefix)) << link;
  const std::string token = link.substr(prefix.size());
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef."), std::string::npos) << "needs no escaping: " << token;
  // 14 days are 1209600 seconds, so the link made at 1765800000 runs out at 1767009600 and opens
  // for the last time one second before.
  EXPECT_TRUE(links.opens(token, 42, now + 14 * 86400 - 1));
  EXPECT_FALSE(links.opens(token, 42, now + 14 * 86400));

  const std::string pcap = links.evidencePcapLink(42, now);
  // The same incident and time give the same token, so one token serves both links, though the
  // parameter is `id` in one and `incident` in the other.
  EXPECT_EQ(pcap, "https://sentry.example/ix/api/pcap?incident=42&token=" + token);
}

mode_t modeOf(const std::string& path) {
  // lstat looks at a link itself and not at what it points to. The mask drops the file type and
  // keeps the permission bits with setuid, setgid and sticky.
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(EvidenceKeyFile, IsMadeOwnerOnlyOnFirstStartAndKeptAfter) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/evidence.key";
  // A permissive umask must not widen the new file.
  const mode_t previous = umask(0);
  Result<EvidenceKey> made = loadOrCreateEvidenceKey(path);
  // The umask belongs to the whole process, so it is put back before an assertion can leave the
  // test.
  umask(previous);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(std::filesystem::file_size(path), evidenceKeyBytes);
  EXPECT_NE(*made, EvidenceKey{}) << "random bytes, not zeros";

  Result<EvidenceKey> again = loadOrCreateEvidenceKey(path);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *made) << "a restart keeps the key, so links given out stay valid";
  // Nothing but the key is left in its directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);

  testing::TempDir otherDir;
  Result<EvidenceKey> other = loadOrCreateEvidenceKey(otherDir.path() + "/evidence.key");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *made) << "each receiver draws its own key";
}

TEST(EvidenceKeyFile, UnsafeOrDamagedKeyFilesAreRefusedWithTheReason) {
  testing::TempDir dir;
  const std::string key = dir.path() + "/evidence.key";
  // The cases copy this good key or link to it, so each bad file differs from it in just the one
  // respect under test.
  ASSERT_TRUE(loadOrCreateEvidenceKey(key));

  struct Case {
    std::string name;
    // Called in the loop below, not while the table is built. The lambdas hold `dir` and `key` by
    // reference, and each uses its own file name so that no case disturbs another.
    std::function<std::string()> prepare;  // returns the path to load
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"world-readable",
       [&] {
         const std::string path = dir.path() + "/readable.key";
         std::filesystem::copy_file(key, path);
         // chmod sets the mode exactly, whatever the umask. The copy has the right length, which
         // leaves the mode as the only reason to refuse it.
         chmod(path.c_str(), 0644);
         return path;
       },
       "has mode 0644"},
      {"group-writable",
       [&] {
         const std::string path = dir.path() + "/group.key";
         std::filesystem::copy_file(key, path);
         chmod(path.c_str(), 0620);
         return path;
       },
       "has mode 0620"},
      {"too short",
       [&] {
         const std::string path = dir.path() + "/short.key";
         std::ofstream(path) << "short";
         // Owner-only, so that the length and not the mode is what gets reported.
         chmod(path.c_str(), 0600);
         return path;
       },
       "holds 5 bytes"},
      {"empty, as a crash while writing by hand could leave it",
       [&] {
         const std::string path = dir.path() + "/empty.key";
         // The temporary stream opens and closes within this statement, leaving a file of 0 bytes.
         std::ofstream{path};
         chmod(path.c_str(), 0600);
         return path;
       },
       "holds 0 bytes"},
      {"a directory",
       [&] {
         const std::string path = dir.path() + "/directory.key";
         std::filesystem::create_directory(path);
         chmod(path.c_str(), 0700);
         return path;
       },
       "is not a regular file"},
      {"a symbolic link to a good key",
       [&] {
         const std::string path = dir.path() + "/link.key";
         // The target would load if the link were followed, so the refusal shows that the link
         // itself is noticed.
         std::filesystem::create_symlink(key, path);
         return path;
       },
       "is a symbolic link"},
  };
  for (const Case& c : cases) {
    const std::string path = c.prepare();
    Result<EvidenceKey> loaded = loadOrCreateEvidenceKey(path);
    ASSERT_FALSE(loaded) << c.name;
    // The message must name the path as well as the reason, so that an operator knows which file
    // to mend.
    EXPECT_NE(loaded.error().message.find(path), std::string::npos) << c.name << ": " << loaded.error().message;
    EXPECT_NE(loaded.error().message.find(c.reason), std::string::npos) << c.name << ": " << loaded.error().message;
  }
  EXPECT_EQ(modeOf(dir.path() + "/readable.key"), 0644u) << "a refused file is left as it was";
}

// A symbolic link put where the key will be made, pointing at a file that
// does not exist yet, must not lead the receiver to write its key there.
TEST(EvidenceKeyFile, IsNeverWrittenThroughALinkPutInItsPlace) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/evidence.key";
  const std::string target = dir.path() + "/elsewhere";
  std::filesystem::create_symlink(target, path);
  // A check that follows links would find no file here, and an ordinary creating open would then
  // make `elsewhere`. The load must fail and the target must still be absent.
  EXPECT_FALSE(loadOrCreateEvidenceKey(path));
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace ixsentry::receiver
