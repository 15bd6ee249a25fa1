// ixsentry-receiver: stores what ixsentry daemons post and shows it.
#include <openssl/crypto.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "common/url_redaction.h"
#include "receiver/members/export_download.h"
#include "receiver/members/export_refresher.h"
#include "receiver/members/member_directory.h"
#include "receiver/receiver_options.h"
#include "receiver/receiver_server.h"
#include "receiver/store/incident_sweeper.h"
#include "receiver/store/retention.h"
#include "receiver/store/store.h"
#include "receiver/web/evidence_key.h"
#include "receiver/web/evidence_links.h"

using namespace ixsentry;
using namespace ixsentry::receiver;

namespace {

Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return fail(path + ": read failed");
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine<ReceiverOptions> parsed = parseReceiverOptions(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "%s\n%s", parsed.error().message.c_str(), receiverUsage().c_str());
    return usageErrorExitStatus;
  }
  if (std::holds_alternative<HelpRequested>(*parsed)) {
    std::fputs(receiverUsage().c_str(), stdout);
    return 0;
  }
  const ReceiverOptions& options = std::get<ReceiverOptions>(*parsed);

  // Signals are taken by one thread with sigwait, so every other thread
  // (started below) must have them blocked: SIGHUP reloads the member
  // export, SIGTERM and SIGINT stop the server so the database closes cleanly.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGHUP);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);

  std::string error;
  Result<std::unique_ptr<Store>> opened = openStore(options.db);
  Result<void> migrated = opened ? (*opened)->migrate() : std::unexpected(opened.error());
  if (!migrated) {
    logf("Cannot use the database %v: %v", databaseDisplayName(options.db), migrated.error().message);
    return 1;
  }
  Store& store = **opened;
  logf("Database %v at schema version %v", databaseDisplayName(options.db), store.schemaVersion());

  store.setIncidentPolicy({options.incidentQuietSeconds, options.incidentReopenSeconds});

  MemberDirectoryHolder members(options.ixfFile);
  const bool exportAtURL = isExportURL(options.ixfFile);
  if (!options.ixfFile.empty()) {
    if (Result<void> loaded = members.load(); !loaded) {
      // A file that cannot be read is a mistake in the configuration; an
      // exchange's web site may just be down for a while, and the export is
      // fetched again within the hour.
      logf("Cannot read the member export: %v", loaded.error().message);
      if (!exportAtURL) return 1;
    } else {
      logf("Member export %v: %v members", redactedURL(options.ixfFile), members.current()->memberCount());
    }
  }
  std::optional<ExportRefresher> refresher;
  if (exportAtURL) refresher.emplace(members);

  RetentionPruner pruner(store, options.keepDays, std::chrono::hours(1), nullptr, options.keepHistoryDays);
  IncidentSweeper sweeper(store);
  ServerSettings settings;
  // Connections cost a descriptor each: take all the descriptors allowed,
  // and keep the connection limit below them with room for the database.
  rlimit descriptors{};
  if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0) {
    descriptors.rlim_cur = descriptors.rlim_max;
    setrlimit(RLIMIT_NOFILE, &descriptors);
    getrlimit(RLIMIT_NOFILE, &descriptors);
    if (descriptors.rlim_cur != RLIM_INFINITY && descriptors.rlim_cur < settings.http.connectionLimit + 64u) {
      settings.http.connectionLimit = static_cast<unsigned>(std::max<rlim_t>(descriptors.rlim_cur, 128) - 64);
    }
  }
  settings.allowFrom = options.allowFrom;
  settings.maxBodyBytes = options.maxBodyBytes;
  settings.members = &members;
  settings.hostNames = options.hostNames;
  if (!options.publicURL.empty()) settings.hostNames.push_back(publicURLHost(options.publicURL));
  if (!options.tlsCertFile.empty()) {
    Result<std::string> certificate = readWholeFile(options.tlsCertFile);
    Result<std::string> key = certificate ? readWholeFile(options.tlsKeyFile) : certificate;
    if (!key) {
      logf("Cannot read the TLS certificate or key: %v", key.error().message);
      return 1;
    }
    settings.http.tlsCertificate = std::move(*certificate);
    settings.http.tlsKey = std::move(*key);
  }
  settings.keepDays = options.keepDays;

  const std::string evidenceKeyFile = evidenceKeyPath(options);
  Result<EvidenceKey> evidenceKey = loadOrCreateEvidenceKey(evidenceKeyFile);
  if (!evidenceKey) {
    logf("Cannot use the evidence key: %v", evidenceKey.error().message);
    return 1;
  }
  // Links name the receiver as people reach it; without --public-url, by
  // the address it listens on, which suits only a receiver reached there.
  const std::string scheme = settings.http.tlsCertificate.empty() ? "http://" : "https://";
  const std::string listenName =
      options.listenHost.find(':') == std::string::npos ? options.listenHost : "[" + options.listenHost + "]";
  const std::string linkBase =
      !options.publicURL.empty() ? options.publicURL : scheme + listenName + ":" + std::to_string(options.listenPort);
  EvidenceLinks evidence(*evidenceKey, linkBase, options.evidenceDays);
  OPENSSL_cleanse(evidenceKey->data(), evidenceKey->size());
  settings.evidence = &evidence;
  logf("Evidence links under %v, valid %v days, signed with the key in %v", linkBase, options.evidenceDays,
       evidenceKeyFile);

  ReceiverServer server(store, settings);
  const int port = server.bind(options.listenHost, options.listenPort);
  if (port < 0) {
    logf("Cannot listen on %v port %v", options.listenHost, options.listenPort);
    return 1;
  }
  logf("Listening on %v port %v%v", options.listenHost, port, settings.http.tlsCertificate.empty() ? "" : " (HTTPS)");

  std::thread signalWaiter([&] {
    while (true) {
      int signal = 0;
      if (sigwait(&handled, &signal) != 0) continue;
      if (signal == SIGHUP) {
        if (options.ixfFile.empty()) continue;
        if (refresher) {
          (void)refresher->refreshOnce();
          continue;
        }
        if (Result<void> reloaded = members.load()) {
          logf("Reloaded the member export %v: %v members", options.ixfFile, members.current()->memberCount());
        } else {
          logf("Keeping the previous member export: %v", reloaded.error().message);
        }
        continue;
      }
      logf("Stopping on signal %v", signal);
      server.stop();
      return;
    }
  });

  const bool served = server.serve();
  if (!served) {
    logf("Serving HTTP failed");
    server.stop();
  }
  // The waiter ends with the stop signal; after a failure nothing sends one.
  if (served)
    signalWaiter.join();
  else
    signalWaiter.detach();
  return served ? 0 : 1;
}
