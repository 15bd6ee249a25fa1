#include "receiver/startup.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "common/url_redaction.h"
#include "neighbours/own_list.h"
#include "receiver/core/mac_makers.h"
#include "receiver/http/quiet_trim.h"
#include "receiver/members/export_download.h"
#include "receiver/members/export_refresher.h"
#include "receiver/members/member_directory.h"
#include "receiver/notify/notification_sender.h"
#include "receiver/notify/smtp_client.h"
#include "receiver/notify/webhook_client.h"
#include "receiver/receiver_options.h"
#include "receiver/receiver_server.h"
#include "receiver/store/incident_rebuild.h"
#include "receiver/store/incident_sweeper.h"
#include "receiver/store/retention.h"
#include "receiver/store/store.h"
#include "receiver/web/evidence_key.h"
#include "receiver/web/evidence_links.h"
#include "receiver/web/operator_sessions.h"

namespace ixsentry::receiver {

namespace {

Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return fail(path + ": read failed");
  return text.str();
}

// The base of links in notifications and evidence links: --public-url, or
// else the address the receiver listens on, which suits only a receiver
// reached there.
std::string linkBase(const ReceiverOptions& options, bool https) {
  if (!options.publicURL.empty()) return options.publicURL;
  const bool ipv6 = options.listenHost.find(':') != std::string::npos;
  return std::string(https ? "https://" : "http://") + (ipv6 ? "[" + options.listenHost + "]" : options.listenHost) +
         ":" + std::to_string(options.listenPort);
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

// Who hears of incidents, as the options say.
NotificationRouting routingOf(const ReceiverOptions& options, const MemberDirectoryHolder& members) {
  NotificationRouting routing;
  routing.nocMail = joined(options.nocEmails);
  for (const std::string& url : options.webhooks) routing.webhooks.push_back(webhookReference(url));
  if (!options.smtpURL.empty()) {
    routing.memberContacts = [&members](int64_t asn) {
      std::shared_ptr<const MemberDirectory> directory = members.current();
      return directory ? directory->contacts(asn) : std::vector<std::string>();
    };
  }
  routing.memberNotifyAfter = options.memberNotifyAfterSeconds;
  routing.memberRenotify = options.memberRenotifySeconds;
  return routing;
}

DeliveryChannels channelsOf(const ReceiverOptions& options) {
  DeliveryChannels channels;
  if (!options.smtpURL.empty()) {
    SmtpSettings smtp;
    smtp.url = options.smtpURL;
    smtp.from = options.mailFrom;
    smtp.password = options.smtpPassword;
    smtp.stop = channels.stopping;
    channels.mail = [smtp](const std::vector<std::string>& recipients, const std::string& text) {
      return sendMail(smtp, recipients, text);
    };
    channels.mailFrom = options.mailFrom;
  }
  if (!options.webhooks.empty()) {
    std::map<std::string, std::string> urls;
    for (const std::string& url : options.webhooks) urls[webhookReference(url)] = url;
    channels.webhook = [urls, stop = channels.stopping](const std::string& reference,
                                                        const std::string& json) -> Result<void> {
      auto found = urls.find(reference);
      // A row queued for a webhook since removed from the options waits
      // until it fails for good, as a mail to an unreachable server would.
      if (found == urls.end()) return fail("webhook " + webhookHost(reference) + " is no longer configured");
      return postWebhook(found->second, json, std::chrono::seconds(30), stop);
    };
  }
  return channels;
}

// Signals are taken by one thread with sigwait, so every other thread
// (started after this) must have them blocked: SIGHUP reloads the member
// export, SIGTERM and SIGINT stop the server so the database closes cleanly.
sigset_t blockHandledSignals() {
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGHUP);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  return handled;
}

// The database, migrated to the current schema; null once the reason is
// logged.
std::unique_ptr<Store> openDatabase(const ReceiverOptions& options) {
  Result<std::unique_ptr<Store>> opened = openStore(options.db);
  Result<void> migrated = opened ? (*opened)->migrate() : std::unexpected(opened.error());
  if (!migrated) {
    logf("Cannot use the database %v: %v", databaseDisplayName(options.db), migrated.error().message);
    return nullptr;
  }
  Store& store = **opened;
  logf("Database %v at schema version %v", databaseDisplayName(options.db), store.schemaVersion());

  return std::move(*opened);
}

// Reads the contact file and the member export into `members`; false once
// the reason the receiver cannot start is logged.
bool loadMembers(const ReceiverOptions& options, MemberDirectoryHolder& members) {
  const bool exportAtURL = isExportURL(options.ixfFile);
  if (!options.memberContactsFile.empty()) {
    // Checked on its own first: an unreachable export URL is waited for,
    // an unusable contact file is a mistake to fix now.
    Result<std::string> contacts = readWholeFile(options.memberContactsFile);
    Result<MemberContacts> parsed = contacts ? parseMemberContacts(*contacts) : std::unexpected(contacts.error());
    if (!parsed) {
      logf("Cannot use the member contacts %v: %v", options.memberContactsFile, parsed.error().message);
      return false;
    }
  }
  if (!options.ixfFile.empty() || !options.memberContactsFile.empty()) {
    if (Result<void> loaded = members.load(); !loaded) {
      // A file that cannot be read is a mistake in the configuration; an
      // exchange's web site may just be down for a while, and the export is
      // fetched again within the hour.
      logf("Cannot read the member export: %v", loaded.error().message);
      if (!exportAtURL) return false;
    } else {
      if (!options.ixfFile.empty()) {
        logf("Member export %v: %v members", redactedURL(options.ixfFile), members.current()->memberCount());
      }
    }
  }
  return true;
}

// The incident policy of the options, with each exchange's own from the
// --policy file (its exchange LANs named as the member export names them);
// false once the reason it cannot be used is logged.
bool applyExchangePolicy(const ReceiverOptions& options, Store& store, const MemberDirectoryHolder& members) {
  IncidentPolicy policy{options.incidentQuietSeconds, options.incidentReopenSeconds};
  if (!options.policyFile.empty()) {
    Result<std::string> text = readWholeFile(options.policyFile);
    Result<ExchangePolicy> parsed = text ? parseExchangePolicy(*text) : std::unexpected(text.error());
    if (!parsed) {
      logf("Cannot use the policy %v: %v", options.policyFile, parsed.error().message);
      return false;
    }
    policy.exchanges = std::make_shared<const ExchangePolicy>(std::move(*parsed));
    policy.exchangeName = [&members](int64_t exchangeId) -> std::optional<std::string> {
      std::shared_ptr<const MemberDirectory> directory = members.current();
      return directory ? directory->exchangeName(exchangeId) : std::nullopt;
    };
  }
  store.setIncidentPolicy(std::move(policy));
  return true;
}

// The server's settings from the options; nullopt once the reason is
// logged (a TLS certificate or key that cannot be read).
std::optional<ServerSettings> serverSettingsOf(const ReceiverOptions& options, const MemberDirectoryHolder& members) {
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
      return std::nullopt;
    }
    settings.http.tlsCertificate = std::move(*certificate);
    settings.http.tlsKey = std::move(*key);
  }
  settings.keepDays = options.keepDays;
  settings.neighbourJudgement.arpStormPerMinute = options.arpStorm;
  settings.neighbourJudgement.ndStormPerMinute = options.ndStorm;
  settings.neighbourJudgement.deadQueriesPerHour = options.deadQueryThreshold;
  if (!options.ownFile.empty()) {
    Result<std::string> own = readWholeFile(options.ownFile);
    Result<void> read =
        own ? neighbours::readOwnList(*own, settings.neighbourJudgement) : Result<void>(std::unexpected(own.error()));
    if (!read) {
      logf("Cannot use the own addresses %v: %v", options.ownFile, read.error().message);
      return std::nullopt;
    }
  }
  return settings;
}

// The evidence links, signed with the key of the options (made on first
// use); null once the reason is logged. The key's copy here is wiped.
std::unique_ptr<EvidenceLinks> evidenceLinksOf(const ReceiverOptions& options, bool https) {
  const std::string evidenceKeyFile = evidenceKeyPath(options);
  Result<EvidenceKey> evidenceKey = loadOrCreateEvidenceKey(evidenceKeyFile);
  if (!evidenceKey) {
    logf("Cannot use the evidence key: %v", evidenceKey.error().message);
    return nullptr;
  }
  const std::string links = linkBase(options, https);
  auto evidence = std::make_unique<EvidenceLinks>(*evidenceKey, links, options.evidenceDays);
  OPENSSL_cleanse(evidenceKey->data(), evidenceKey->size());
  logf("Evidence links under %v, valid %v days, signed with the key in %v", links, options.evidenceDays,
       evidenceKeyFile);
  return evidence;
}

// How long an operator stays signed in.
constexpr int64_t sessionSeconds = 12 * 3600;

// The accounts of the users file; the error names the file and the line.
Result<std::vector<OperatorAccount>> readOperatorAccounts(const std::string& path) {
  Result<std::string> text = readWholeFile(path);
  Result<std::vector<OperatorAccount>> accounts = text ? parseOperatorAccounts(*text) : std::unexpected(text.error());
  if (text) OPENSSL_cleanse(text->data(), text->size());
  return accounts;
}

// The operators of --users, with the key of --session-key-file, or one made
// now: then sessions end when the receiver stops. Null without --users, or
// once the reason the receiver cannot start is logged (`failed`).
std::unique_ptr<OperatorSessions> operatorsOf(const ReceiverOptions& options, bool https, EndedSessions& ended,
                                              bool& failed) {
  failed = false;
  if (options.usersFile.empty()) {
    logf("No operators (--users): pages and API are read-only");
    return nullptr;
  }
  Result<std::vector<OperatorAccount>> accounts = readOperatorAccounts(options.usersFile);
  if (!accounts) {
    logf("Cannot use the users file %v: %v", options.usersFile, accounts.error().message);
    failed = true;
    return nullptr;
  }
  Result<SessionKey> key = SessionKey{};
  if (!options.sessionKeyFile.empty()) {
    key = loadOrCreateSessionKey(options.sessionKeyFile);
  } else if (RAND_bytes(key->data(), static_cast<int>(key->size())) != 1) {
    key = fail("no random bytes for the session key");
  }
  if (!key) {
    logf("Cannot use the session key: %v", key.error().message);
    failed = true;
    return nullptr;
  }
  const size_t count = accounts->size();
  auto operators = std::make_unique<OperatorSessions>(std::move(*accounts), *key, sessionSeconds, https, &ended);
  OPENSSL_cleanse(key->data(), key->size());
  logf("Operators from %v: %v users; sessions signed with %v", options.usersFile, count,
       options.sessionKeyFile.empty() ? std::string("a key made at start") : "the key in " + options.sessionKeyFile);
  return operators;
}

// Starts delivering notifications when the options name a mail server or a
// webhook. Notifications carry evidence links, which open the incident's page
// and pcap to whoever the mail reaches.
void startNotifications(std::optional<NotificationSender>& sender, const ReceiverOptions& options, Store& store,
                        const MemberDirectoryHolder& members, const EvidenceLinks& evidence, int port) {
  if (options.smtpURL.empty() && options.webhooks.empty()) return;
  SenderSettings sending;
  sending.firstRetrySeconds = options.notifyRetrySeconds;
  // Receivers sharing a database tell their leases on the outbox apart by
  // host and port; started again, a receiver takes its own back at once.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "localhost");
  sending.owner = std::string(host) + ":" + std::to_string(port);
  sender.emplace(
      store,
      NotificationWriter{store, &members,
                         [&evidence](int64_t incident, int64_t now) { return evidence.evidenceLink(incident, now); }},
      channelsOf(options), sending);
  sender->start();
  std::vector<std::string> hooks;
  for (const std::string& url : options.webhooks) hooks.push_back(webhookHost(webhookReference(url)));
  logf("Notifying: mail %v, NOC %v, webhooks %v", options.smtpURL.empty() ? "off" : redactedURL(options.smtpURL),
       options.nocEmails.empty() ? "none" : joined(options.nocEmails), hooks.empty() ? "none" : joined(hooks));
}

// The thread that takes the handled signals: SIGHUP reads the policy, the
// users file and the member export again (through the refresher when it is
// fetched), the others stop the server.
std::thread startSignalWaiter(const sigset_t& handled, const ReceiverOptions& options, MemberDirectoryHolder& members,
                              std::optional<ExportRefresher>& refresher, ReceiverServer& server, Store& store,
                              OperatorSessions* operators) {
  return std::thread([handled, &options, &members, &refresher, &server, &store, operators] {
    while (true) {
      int signal = 0;
      if (sigwait(&handled, &signal) != 0) continue;
      if (signal == SIGHUP) {
        // A policy with a bad line keeps the one in force.
        if (!options.policyFile.empty() && applyExchangePolicy(options, store, members)) {
          logf("Reloaded the policy %v", options.policyFile);
        }
        // So does a users file with a bad line keep the operators in force.
        if (operators) {
          Result<std::vector<OperatorAccount>> accounts = readOperatorAccounts(options.usersFile);
          if (accounts) {
            const size_t count = accounts->size();
            operators->replaceAccounts(std::move(*accounts));
            logf("Reloaded the users file %v: %v users", options.usersFile, count);
          } else {
            logf("Keeping the previous operators: the users file %v: %v", options.usersFile, accounts.error().message);
          }
        }
        if (options.ixfFile.empty() && options.memberContactsFile.empty()) continue;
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
}

}  // namespace

int runReceiver(int argc, char** argv) {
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
  if (!options.secretsOnCommandLine.empty()) {
    logf(
        "The secrets in %v can be read by every user of this host on the command line; "
        "give them in files (--smtp-password-file, --db-file, --webhook-file)",
        joined(options.secretsOnCommandLine));
  }
  settleAllocator();
  const sigset_t handled = blockHandledSignals();

  std::unique_ptr<Store> opened = openDatabase(options);
  if (!opened) return 1;
  Store& store = *opened;

  MemberDirectoryHolder members(options.ixfFile, options.memberContactsFile);
  if (!loadMembers(options, members)) return 1;
  std::optional<ExportRefresher> refresher;
  if (isExportURL(options.ixfFile)) refresher.emplace(members);

  if (!applyExchangePolicy(options, store, members)) return 1;
  store.setNotificationRouting(routingOf(options, members));
  IncidentSweeper sweeper(store, std::chrono::seconds(options.sweepIntervalSeconds));

  // MAC makers for the pages, from the IEEE registry Debian ships (ieee-data);
  // without it pages show the first three bytes.
  auto makers = std::make_shared<MacMakers>();
  logf("MAC makers: %v assignments from %v", makers->load(ieeeDataDirectory), ieeeDataDirectory);
  setMacMakers(std::move(makers));

  std::optional<ServerSettings> settings = serverSettingsOf(options, members);
  if (!settings) return 1;
  const bool https = !settings->http.tlsCertificate.empty();
  std::unique_ptr<EvidenceLinks> evidence = evidenceLinksOf(options, https);
  if (!evidence) return 1;
  settings->evidence = evidence.get();
  bool noOperators = false;
  std::unique_ptr<OperatorSessions> operators = operatorsOf(options, https, store, noOperators);
  if (noOperators) return 1;
  settings->operators = operators.get();

  ReceiverServer server(store, *settings);
  const Result<int> port = server.bind(options.listenHost, options.listenPort);
  if (!port) {
    logf("Cannot listen on %v port %v", options.listenHost, options.listenPort);
    return 1;
  }
  logf("Listening on %v port %v%v", options.listenHost, *port, https ? " (HTTPS)" : "");

  // Retention starts once the port is open: a database left unpruned for
  // months has millions of frames to delete, which must not keep the
  // daemons' batches and the web view waiting for the port.
  RetentionPruner pruner(store, options.keepDays, std::chrono::hours(1), nullptr, options.keepHistoryDays);
  // So do the incidents of a database upgraded from before incidents, built
  // from the frames it holds, by the members the export names now.
  IncidentRebuilder rebuilder(store, [&members](int64_t exchangeId, const std::string& mac) {
    std::shared_ptr<const MemberDirectory> directory = members.current();
    std::optional<MemberInfo> member = directory ? directory->byMAC(exchangeId, mac) : std::nullopt;
    return member ? std::optional<RebuildMember>(RebuildMember{member->asn, member->name}) : std::nullopt;
  });

  std::optional<NotificationSender> sender;
  startNotifications(sender, options, store, members, *evidence, *port);

  std::thread signalWaiter = startSignalWaiter(handled, options, members, refresher, server, store, operators.get());

  const Result<void> served = server.serve();
  if (!served) {
    logf("Cannot serve HTTP: %v", served.error().message);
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

}  // namespace ixsentry::receiver
