/*
 * Runs one thread that reloads the member export at each interval until the destructor stops it.
 */
#include "receiver/members/export_refresher.h"

#include "common/log.h"
#include "common/url_redaction.h"

namespace ixsentry::receiver {

ExportRefresher::ExportRefresher(MemberDirectoryHolder& members, std::chrono::seconds interval)
    : members_(members), interval_(interval) {
  // Started in the body, when every member that run() uses has been initialised.
  thread_ = std::thread([this] { run(); });
}

ExportRefresher::~ExportRefresher() {
  {
    // Set under the mutex so that run() cannot miss the wake-up between testing the flag and going
    // to sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

Result<void> ExportRefresher::refreshOnce() {
  std::shared_ptr<const MemberDirectory> before = members_.current();
  Result<void> loaded = members_.load();
  if (!loaded) {
    logf("Keeping the previous member export: %v", loaded.error().message);
    return loaded;
  }
  const size_t now = members_.current()->memberCount();
  if (!before || before->memberCount() != now) {
    logf("Member export %v: %v members (was %v)", redactedURL(members_.path()), now,
         before ? before->memberCount() : 0);
  }
  return {};
}

void ExportRefresher::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
    // Released while fetching, so the destructor can set the flag meanwhile; its join still waits
    // for that fetch to end.
    lock.unlock();
    (void)refreshOnce();
    lock.lock();
  }
}

}  // namespace ixsentry::receiver
