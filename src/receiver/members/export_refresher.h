// A member export published at a URL changes as members join and leave: it
// is fetched again every hour. A fetch that fails, or brings something that
// is not an export, leaves the last good copy in use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "receiver/members/member_directory.h"

namespace ixsentry::receiver {

class ExportRefresher {
 public:
  // Fetches every `interval`, the first time one interval from now (the
  // receiver loads the export itself at start).
  ExportRefresher(MemberDirectoryHolder& members, std::chrono::seconds interval = std::chrono::hours(1));
  ~ExportRefresher();
  ExportRefresher(const ExportRefresher&) = delete;
  ExportRefresher& operator=(const ExportRefresher&) = delete;

  // One fetch: logs a change in the number of members, or why the previous
  // copy stays.
  Result<void> refreshOnce();

 private:
  void run();

  MemberDirectoryHolder& members_;
  std::chrono::seconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ixsentry::receiver
