// Helpers for the capture tests: pcap streams built byte by byte, stand-in
// `ip` and `tcpdump` programs placed first on PATH, and views of this
// process's children and descriptors.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "support/temp_directory.h"

namespace ixsentry::testing {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t microMagic = 0xa1b2c3d4;
inline constexpr uint32_t nanoMagic = 0xa1b23c4d;

inline void putField(Bytes& out, uint32_t v, int bytes, bool bigEndian) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * (bigEndian ? bytes - 1 - i : i))));
}
inline void put16(Bytes& out, uint16_t v, bool bigEndian) { putField(out, v, 2, bigEndian); }
inline void put32(Bytes& out, uint32_t v, bool bigEndian) { putField(out, v, 4, bigEndian); }

// A pcap stream; the magic is written in the chosen byte order, as a writer
// on a machine of that byte order would.
struct StreamBuilder {
  bool bigEndian = false;
  Bytes bytes;

  StreamBuilder& header(uint32_t magic = microMagic, uint32_t snap = 65535, uint16_t major = 2, uint16_t minor = 4,
                        uint32_t linkType = 1) {
    put32(bytes, magic, bigEndian);
    put16(bytes, major, bigEndian);
    put16(bytes, minor, bigEndian);
    put32(bytes, 0xffffffff, bigEndian);  // time zone offset: ignored
    put32(bytes, 7, bigEndian);           // accuracy: ignored
    put32(bytes, snap, bigEndian);
    put32(bytes, linkType, bigEndian);
    return *this;
  }
  // `original` 0 means the frame's own size; `captured` UINT32_MAX likewise.
  StreamBuilder& record(uint32_t seconds, uint32_t fraction, const Bytes& data, uint32_t original = 0,
                        uint32_t captured = UINT32_MAX) {
    put32(bytes, seconds, bigEndian);
    put32(bytes, fraction, bigEndian);
    put32(bytes, captured == UINT32_MAX ? uint32_t(data.size()) : captured, bigEndian);
    put32(bytes, original == 0 ? uint32_t(data.size()) : original, bigEndian);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
  StreamBuilder& raw(const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
};

// An LLDP frame (reported as "LLDP") and a frame of an EtherType no rule
// knows (sampled as "unknown").
inline Bytes lldpFrame() {
  Bytes frame = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x88, 0xcc};
  frame.resize(60, 0x07);
  return frame;
}
inline Bytes unknownFrame(uint8_t tag = 0) {
  Bytes frame = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x66, 0x77, 0x88, 0x99, tag, 0x88, 0xb5};
  frame.resize(60, tag);
  return frame;
}

// A close-on-exec descriptor positioned at the start of `bytes`.
inline int descriptorWithBytes(const Bytes& bytes) {
  int fd = memfd_create("pcap-fixture", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) return -1;
  lseek(fd, 0, SEEK_SET);
  return fd;
}

inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Processes whose parent is this process, zombies included.
inline std::vector<pid_t> childProcesses() {
  std::vector<pid_t> children;
  const pid_t self = getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; comm may hold blanks and parentheses.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

inline size_t openDescriptorCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A temporary directory holding stand-in programs, put first on PATH for the
// life of this object. Every stand-in appends its argument vector, fields
// separated by tabs, to one shared calls file.
class StandInTools {
 public:
  StandInTools() {
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    setenv("PATH", (dir_ + ":" + savedPath_).c_str(), 1);
    writeScript("ip", "");
  }
  ~StandInTools() { setenv("PATH", savedPath_.c_str(), 1); }
  StandInTools(const StandInTools&) = delete;
  StandInTools& operator=(const StandInTools&) = delete;

  const std::string& dir() const { return dir_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  // Only the stand-ins are found: the real programs drop out of PATH.
  void hideRealPrograms() { setenv("PATH", dir_.c_str(), 1); }

  // A /bin/sh program `name` that records its call, then runs `body`. Use
  // absolute program paths in `body`.
  void writeScript(const std::string& name, const std::string& body) {
    std::string path = file(name);
    std::ofstream script(path);
    script << "#!/bin/sh\n"
           << "{ printf '%s' '" << name << "'; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n'; } >> '"
           << file("calls") << "'\n"
           << body << "\n";
    script.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  void removeScript(const std::string& name) { std::filesystem::remove(file(name)); }

  // A tcpdump that writes `stream` to its output, then ends with `then`
  // ("exit 0", or "exec /bin/sleep 60" to keep running).
  void tcpdumpWriting(const Bytes& stream, const std::string& then = "exit 0") {
    std::ofstream(file("stream"), std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    writeScript("tcpdump", "/bin/cat '" + file("stream") + "'\n" + then);
  }

  // The recorded calls, oldest first.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(file("calls"));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      std::istringstream split(line);
      std::string field;
      while (std::getline(split, field, '\t')) fields.push_back(field);
      if (!line.empty() && line.back() == '\t') fields.emplace_back();
      out.push_back(fields);
    }
    return out;
  }

 private:
  test_support::TempDirectory temp_{"ixsentry-standins"};
  std::string dir_ = temp_.path();
  std::string savedPath_;
};

}  // namespace ixsentry::testing
