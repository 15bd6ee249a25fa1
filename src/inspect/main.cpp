// ixsentry-inspect: what ixsentry would say about a capture, offline, with
// the daemon's own decoder and rule table.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "inspect/inspect_options.h"
#include "inspect/inspect_run.h"

namespace {

void writeAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ixsentry;
  InspectOptions options;
  std::string error;
  const std::span<const char* const> arguments(const_cast<const char* const*>(argv) + 1,
                                               static_cast<size_t>(argc > 0 ? argc - 1 : 0));
  if (!parseInspectOptions(arguments, options, error)) {
    writeAll(STDERR_FILENO, "ixsentry-inspect: " + error + "\n" + inspectUsage());
    return inspectExitUnusable;
  }
  if (options.help) {
    writeAll(STDOUT_FILENO, inspectUsage());
    return inspectExitDone;
  }

  if (options.file.empty()) return runInspect(options, STDIN_FILENO, "standard input", STDOUT_FILENO, STDERR_FILENO);

  const int fd = ::open(options.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    writeAll(STDERR_FILENO, "ixsentry-inspect: cannot open " + options.file + ": " + std::strerror(errno) + "\n");
    return inspectExitUnusable;
  }
  const int status = runInspect(options, fd, options.file, STDOUT_FILENO, STDERR_FILENO);
  ::close(fd);
  return status;
}
