// The receiver's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_line.h"
#include "exchanges/ip_address.h"
#include "neighbours/judgement.h"

namespace ixsentry::receiver {

inline constexpr size_t defaultMaxBodyBytes = 64u * 1024 * 1024;

struct ReceiverOptions {
  std::string listenHost = "127.0.0.1";
  int listenPort = 9990;
  std::string db = "/var/lib/ixsentry-receiver/receiver.db";
  // Peers allowed to post and to read; loopback only unless widened.
  std::vector<IPPrefix> allowFrom;
  int keepDays = 30;
  int keepHistoryDays = 400;
  int64_t incidentQuietSeconds = 24 * 3600;
  int64_t incidentReopenSeconds = 7 * 86400;
  // Each exchange's own policy (exchange_policy.h); empty for none.
  std::string policyFile;
  size_t maxBodyBytes = defaultMaxBodyBytes;
  // IX-F member export: a file, or an https:// URL fetched hourly; empty for
  // none.
  std::string ixfFile;
  // Names browsers reach the receiver by, besides its listen address and
  // localhost (--host, repeatable).
  std::vector<std::string> hostNames;
  // The receiver's address as people reach it ("https://sentry.example/"),
  // the base of links; its host is one of the names above.
  std::string publicURL;
  // PEM files of the certificate chain and key to serve HTTPS with; both
  // or neither.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  // The key evidence links are signed with; empty for the default
  // (evidenceKeyPath). Links are valid this many days.
  std::string evidenceKeyFile;
  int evidenceDays = 14;
  // The operators who may sign in and change things ("name:hash" lines);
  // empty for none, when nothing can be changed.
  std::string usersFile;
  // The key sessions are signed with (made on first start); empty for a
  // key made at each start, when sessions end with the receiver.
  std::string sessionKeyFile;
  // Notifications. The mail server (smtp:// or smtps://, perhaps with a
  // user and password) and the sender address; both or neither.
  std::string smtpURL;
  // The password of the --smtp URL's user, read from --smtp-password-file;
  // when set it is used in place of one in the URL.
  std::string smtpPassword;
  std::string mailFrom;
  // The exchange's NOC, told of every incident opened, reopened, resolved.
  std::vector<std::string> nocEmails;
  std::vector<std::string> webhooks;
  // "asn,email" lines adding to or overriding the export's contacts.
  std::string memberContactsFile;
  // The exchange's own addresses and MACs, one a line, never judged by the
  // address-resolution rules.
  std::string ownFile;
  // The address-resolution thresholds the sensors' minutes are judged with,
  // the sensor's own defaults: ARP and ND frames a minute from one MAC that
  // make a storm, queries an hour of one unassigned address.
  uint64_t arpStorm = neighbours::defaultARPStormPerMinute;
  uint64_t ndStorm = neighbours::defaultNDStormPerMinute;
  uint64_t deadQueryThreshold = neighbours::defaultDeadQueriesPerHour;
  int64_t memberNotifyAfterSeconds = 30 * 60;
  int64_t memberRenotifySeconds = 7 * 86400;
  // The first retry of a failed delivery; later ones wait twice as long
  // each, up to 32 times this (at most an hour).
  int64_t notifyRetrySeconds = 60;
  // How often quiet incidents resolve and member notices are queued.
  int64_t sweepIntervalSeconds = 60;
  // The options whose values on the command line carry a secret ("--smtp"
  // with a password), which every user of the host can read there; the
  // receiver warns of them at start.
  std::vector<std::string> secretsOnCommandLine;
};

// The evidence key file: --evidence-key, or evidence.key next to the SQLite
// database (in /var/lib/ixsentry-receiver with PostgreSQL).
std::string evidenceKeyPath(const ReceiverOptions& options);

// The host of a public URL, or empty when it is not an http:// or https://
// URL with a host.
std::string publicURLHost(const std::string& url);

std::vector<IPPrefix> loopbackOnly();

// "127.0.0.1:9990", "[::1]:9990", "0.0.0.0:9990".
bool parseListenAddress(const std::string& text, std::string& host, int& port);
// "192.0.2.0/24,2001:db8::/32"; a bare address stands for itself alone.
std::optional<std::vector<IPPrefix>> parseAllowList(const std::string& text);

// The first line of a file holding one secret (--smtp-password-file,
// --db-file, --webhook-file), its line end removed. The error names
// `option` and the file, never what the file holds.
Result<std::string> readSecretFile(const std::string& option, const std::string& path);

// The whole argument vector, program name first. Options the command line
// does not set keep the defaults above, with allowFrom loopbackOnly().
CommandLine<ReceiverOptions> parseReceiverOptions(int argc, const char* const* argv);

std::string receiverUsage();

}  // namespace ixsentry::receiver
