/*
 * Reads the receiver's command line into a ReceiverOptions and checks it. parseReceiverOptions
 * walks the arguments once from left to right and stops at the first it cannot accept; rules that
 * tie two options together wait until the walk is over, so the order of those options does not
 * matter. The helpers before it parse listen addresses, allow lists and secret files.
 * evidenceKeyPath works on finished options, as its answer depends on both the key option and the
 * database. Options found to show a secret on the command line are noted by name, not refused.
 */
#include "receiver/receiver_options.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include "common/duration_text.h"
#include "common/url_authority.h"
#include "receiver/members/member_contacts.h"

namespace ixsentry::receiver {

// Both texts are constants that parse, so the results are dereferenced unchecked; text from
// outside must not take their place.
std::vector<IPPrefix> loopbackOnly() { return {*IPPrefix::parse("127.0.0.0/8"), *IPPrefix::parse("::1/128")}; }

namespace {
template <typename T>
bool parseNumber(std::string_view text, T& value) {
  // from_chars skips no spaces and takes no plus sign, and the check below demands that the whole
  // text was used: "30" passes, while "30d", " 30" and "" do not. A number too large for T fails
  // as well. After "30d" `value` already holds 30, so callers must not use it when this returns
  // false.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}
}  // namespace

bool parseListenAddress(const std::string& text, std::string& host, int& port) {
  // The last colon parts address and port, as an IPv6 address has colons itself: "[::]:9990" gives
  // "[::]" and "9990". An empty address is refused, so ":9990" does not stand for all addresses.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string address = text.substr(0, colon);
  // Brackets must hold an IPv6 address, and without them just IPv4 passes. So "::1:9990" is
  // refused, as its address part "::1" has no brackets, and so is a host name, being no address.
  if (address.front() == '[') {
    if (address.back() != ']') return false;
    address = address.substr(1, address.size() - 2);
    std::optional<IPAddress> parsed = IPAddress::parse(address);
    if (!parsed || parsed->isIPv4) return false;
  } else if (!IPAddress::parse(address) || !IPAddress::parse(address)->isIPv4) {
    return false;
  }
  int number;
  // Port 0 passes. `host` and `port` are written after this last check, so a refused text leaves
  // the caller's values as they were.
  if (!parseNumber(std::string_view(text).substr(colon + 1), number) || number < 0 || number > 65535) return false;
  host = address;
  port = number;
  return true;
}

std::optional<std::vector<IPPrefix>> parseAllowList(const std::string& text) {
  std::vector<IPPrefix> prefixes;
  size_t from = 0;
  // Runs once more when `from` equals the size, so an empty text, or the nothing after a last
  // comma, is handed to the parsers as an item rather than skipped.
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(from, comma - from);
    std::optional<IPPrefix> prefix = IPPrefix::parse(item);
    if (!prefix) {
      // An item that is no prefix may still be a plain address; it then counts as a network of
      // one, /32 for IPv4 and /128 for IPv6. One item that is neither refuses the whole list.
      std::optional<IPAddress> address = IPAddress::parse(item);
      if (!address) return std::nullopt;
      prefix = IPPrefix{*address, address->isIPv4 ? 32 : 128};
    }
    prefixes.push_back(*prefix);
    from = comma + 1;
  }
  if (prefixes.empty()) return std::nullopt;
  return prefixes;
}

std::string publicURLHost(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return {};
  std::optional<URLAuthority> authority = splitURLAuthority(url);
  // An empty result tells the caller that the URL cannot be the base of links. That includes a URL
  // with a user part, which each link made from it would repeat.
  if (!authority || authority->userInfo) return {};
  return std::string(authority->host());
}

Result<std::string> readSecretFile(const std::string& option, const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(option + ": cannot read " + path + ": " + std::strerror(errno));
  std::string line;
  // Takes the first line without its newline. A file that ends without one is fine, as just bad()
  // counts as a read error here. Later lines are ignored, and spaces are kept as part of the
  // secret.
  std::getline(file, line);
  if (file.bad()) return fail(option + ": cannot read " + path);
  // A file with Windows line ends leaves a carriage return here, which would otherwise become part
  // of the password or URL.
  if (line.ends_with('\r')) line.pop_back();
  if (line.empty()) return fail(option + ": " + path + " is empty");
  return line;
}

namespace {

bool isPostgresURL(const std::string& db) { return db.starts_with("postgresql://") || db.starts_with("postgres://"); }

bool isWebhookURL(const std::string& url) {
  std::optional<URLAuthority> authority = splitURLAuthority(url);
  return (url.starts_with("http://") || url.starts_with("https://")) && authority && !authority->host().empty();
}

// Whether a URL has a password in its user part.
bool urlPassword(const std::string& url) {
  std::optional<URLAuthority> authority = splitURLAuthority(url);
  return authority && authority->password();
}

}  // namespace

// An explicit path wins. A PostgreSQL URL names no local directory, so the key then has a fixed
// place. For SQLite the key goes beside the file: "/srv/ix/receiver.db" gives
// "/srv/ix/evidence.key", and "receiver.db", having no slash, gives "evidence.key" in the working
// directory.
std::string evidenceKeyPath(const ReceiverOptions& options) {
  if (!options.evidenceKeyFile.empty()) return options.evidenceKeyFile;
  if (isPostgresURL(options.db)) {
    return "/var/lib/ixsentry-receiver/evidence.key";
  }
  const size_t slash = options.db.rfind('/');
  return slash == std::string::npos ? "evidence.key" : options.db.substr(0, slash + 1) + "evidence.key";
}

// The text is one literal with defaults and limits written out by hand. Nothing ties them to the
// values in ReceiverOptions or to the checks in parseReceiverOptions, so a change there has to be
// made here too.
std::string receiverUsage() {
  return "Usage: ixsentry-receiver [options]\n"
         "Stores the reports and unknown samples that ixsentry daemons post, and shows them.\n"
         "\n"
         "  --listen ADDR:PORT     address to listen on (default 127.0.0.1:9990; [::]:PORT for IPv6)\n"
         "  --db PATH|URL          SQLite database file (created when missing), or a postgresql:// URL\n"
         "                         (default /var/lib/ixsentry-receiver/receiver.db)\n"
         "  --db-file FILE         the --db value from the first line of FILE, so that a password\n"
         "                         in the URL is not on the command line\n"
         "  --allow-from CIDR[,CIDR]  peers that may post and read (default loopback only)\n"
         "  --keep-days N          keep frames this many days after receipt (default 30)\n"
         "  --keep-history-days N  keep hourly counts and incidents this many days (default 400)\n"
         "  --incident-quiet DURATION   an incident resolves after this long without frames\n"
         "                         (default 24h; s, m, h or d)\n"
         "  --incident-reopen DURATION  a report this soon after resolving reopens the incident\n"
         "                         rather than opening a new one (default 7d)\n"
         "  --policy FILE          each exchange's own policy: labels allowed there (perhaps only\n"
         "                         from given MACs), labels told to members, quiet and reopen\n"
         "                         periods (reloaded on SIGHUP)\n"
         "  --max-body BYTES       largest accepted upload (default 67108864)\n"
         "  --ixf FILE|URL         IX-F member export naming the members behind MAC and IP\n"
         "                         addresses: a file, reloaded on SIGHUP, or the https:// URL the\n"
         "                         exchange publishes it at, fetched at start and hourly\n"
         "  --host NAME            a name browsers reach the receiver by (repeatable); pages,\n"
         "                         API and metrics answer only to these, the listen address,\n"
         "                         localhost and the host of --public-url (421 otherwise)\n"
         "  --public-url URL       the receiver's address as people reach it, the base of links\n"
         "  --evidence-key FILE    key of the evidence links (made on first start, mode 0600;\n"
         "                         default evidence.key next to the SQLite database)\n"
         "  --evidence-days N      evidence links open their incident for N days (default 14)\n"
         "  --users FILE           operators who may sign in to acknowledge, note and silence\n"
         "                         incidents: name:hash lines, hashes as mkpasswd writes them\n"
         "                         (yescrypt, bcrypt, SHA-512 crypt); without it nothing can be\n"
         "                         changed; re-read on SIGHUP\n"
         "  --session-key-file FILE  key operators' sessions are signed with (made on first\n"
         "                         start, mode 0600): sessions outlast restarts and hold on\n"
         "                         every receiver given the same file; without it a key is\n"
         "                         made at each start\n"
         "  --tls-cert FILE        serve HTTPS with this PEM certificate chain (with --tls-key)\n"
         "  --tls-key FILE         the PEM private key of --tls-cert\n"
         "  --smtp URL             mail server for notifications: smtp://[USER:PASSWORD@]HOST[:PORT]\n"
         "                         (STARTTLS when offered) or smtps://...; with --mail-from\n"
         "  --smtp-password-file FILE  the password of the --smtp URL's user, from the first line\n"
         "                         of FILE (in place of one in the URL)\n"
         "  --mail-from ADDRESS    the sender address of notification mails\n"
         "  --noc-email ADDRESS[,ADDRESS]  the exchange's NOC, told of every incident opened,\n"
         "                         reopened and resolved\n"
         "  --webhook URL          post every incident opened, reopened and resolved as JSON to\n"
         "                         this URL (repeatable)\n"
         "  --webhook-file FILE    a --webhook URL from the first line of FILE, so that a token in\n"
         "                         it is not on the command line (repeatable)\n"
         "  The three files suit systemd's LoadCredential= ($CREDENTIALS_DIRECTORY/NAME).\n"
         "  --member-contacts FILE  asn,email lines adding to or overriding the member export's\n"
         "                         contact_email lists (reloaded with the export)\n"
         "  --own FILE             the exchange's own addresses and MACs (one a line), never\n"
         "                         judged foreign, proxies or dead by the neighbour rules\n"
         "  --arp-storm N          ARP frames a minute from one MAC that make an ARP storm\n"
         "                         (default 4000)\n"
         "  --nd-storm N           the same for neighbour discovery, an ND storm (default 4000)\n"
         "  --dead-query-threshold N  queries an hour of one unassigned address that make dead\n"
         "                         address queries (default 60)\n"
         "  --member-notify-after DURATION  tell a member of an incident open this long without\n"
         "                         resolving (default 30m; needs --smtp)\n"
         "  --member-renotify DURATION  tell the member again at most this often while it stays\n"
         "                         open (default 7d)\n"
         "  --notify-retry DURATION  first retry of a failed notification; each next one waits\n"
         "                         twice as long, up to 32 times this or an hour (default 1m);\n"
         "                         given up after a day\n"
         "  --sweep-interval DURATION  how often quiet incidents resolve and member notices are\n"
         "                         queued (default 1m)\n"
         "  --help                 show this text\n";
}

CommandLine<ReceiverOptions> parseReceiverOptions(int argc, const char* const* argv) {
  ReceiverOptions options;
  // --allow-from replaces this default as a whole: loopback is then let in only if the list covers
  // it.
  options.allowFrom = loopbackOnly();
  // Notes an option's name once, however often the option is given, and leaves the value out, so
  // the list itself holds no secret.
  const auto secretShown = [&options](const std::string& name) {
    std::vector<std::string>& shown = options.secretsOnCommandLine;
    if (std::find(shown.begin(), shown.end(), name) == shown.end()) shown.push_back(name);
  };
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    // Help ends the walk where it is reached: a bad option before it is reported instead, and one
    // after it is not looked at.
    if (argument == "--help" || argument == "-h" || argument == "-help") return HelpRequested{};
    if (!argument.starts_with("--")) return fail("unexpected argument " + argument);
    std::string name = argument, value;
    // Splits at the first "=", so a value may hold more of them, as a URL with a query does.
    // Without "=" the next argument is the value whatever it looks like, even if it starts with
    // "--".
    size_t equals = argument.find('=');
    if (equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
    } else {
      if (i + 1 >= argc) return fail("option " + name + " needs a value");
      value = argv[++i];
    }
    if (name == "--listen") {
      if (!parseListenAddress(value, options.listenHost, options.listenPort)) {
        return fail("--listen wants ADDR:PORT, got " + value);
      }
    } else if (name == "--db") {
      if (value.empty()) return fail("--db must not be empty");
      options.db = value;
      // libpq also takes the password as a URL parameter, so the text "password=" is searched for
      // besides the user part; this finds "sslpassword=" too.
      if (isPostgresURL(value) && (urlPassword(value) || value.find("password=") != std::string::npos)) {
        secretShown(name);
      }
    } else if (name == "--db-file") {
      // --db and --db-file write the same field, so the one given last wins.
      Result<std::string> db = readSecretFile(name, value);
      if (!db) return std::unexpected(db.error());
      options.db = std::move(*db);
    } else if (name == "--allow-from") {
      std::optional<std::vector<IPPrefix>> allow = parseAllowList(value);
      if (!allow) return fail("--allow-from wants CIDR[,CIDR], got " + value);
      options.allowFrom = *allow;
    } else if (name == "--keep-days") {
      if (!parseNumber(value, options.keepDays) || options.keepDays < 1) {
        return fail("--keep-days wants a whole number of days, at least 1");
      }
    } else if (name == "--keep-history-days") {
      if (!parseNumber(value, options.keepHistoryDays) || options.keepHistoryDays < 1) {
        return fail("--keep-history-days wants a whole number of days, at least 1");
      }
    } else if (name == "--incident-quiet" || name == "--incident-reopen") {
      // Durations are kept in seconds: "90m" is stored as 5400 and "7d" as 604800. The two options
      // share this check, and `name` then picks the field.
      std::optional<std::chrono::seconds> duration = parseDuration(value, DurationForm::CountAndUnit);
      if (!duration) return fail(name + " wants a duration such as 90m, 24h or 7d, got " + value);
      (name == "--incident-quiet" ? options.incidentQuietSeconds : options.incidentReopenSeconds) = duration->count();
    } else if (name == "--max-body") {
      if (!parseNumber(value, options.maxBodyBytes) || options.maxBodyBytes < 1) {
        return fail("--max-body wants a number of bytes");
      }
    } else if (name == "--ixf") {
      options.ixfFile = value;
    } else if (name == "--host") {
      // These characters show that a URL, a bracketed IPv6 address or a mail address was given in
      // place of a bare name.
      if (value.empty() || value.find_first_of(" /[]@") != std::string::npos) {
        return fail("--host wants a host name, got " + value);
      }
      options.hostNames.push_back(value);
    } else if (name == "--public-url") {
      if (publicURLHost(value).empty()) return fail("--public-url wants an http:// or https:// URL with a host");
      options.publicURL = value;
    } else if (name == "--evidence-key") {
      // An empty path would look the same as the option left out, and evidenceKeyPath would
      // quietly pick its default.
      if (value.empty()) return fail("--evidence-key must not be empty");
      options.evidenceKeyFile = value;
    } else if (name == "--users") {
      if (value.empty()) return fail("--users must not be empty");
      options.usersFile = value;
    } else if (name == "--session-key-file") {
      if (value.empty()) return fail("--session-key-file must not be empty");
      options.sessionKeyFile = value;
    } else if (name == "--evidence-days") {
      if (!parseNumber(value, options.evidenceDays) || options.evidenceDays < 1 || options.evidenceDays > 3650) {
        return fail("--evidence-days wants a whole number of days, 1 to 3650");
      }
    } else if (name == "--tls-cert") {
      options.tlsCertFile = value;
    } else if (name == "--tls-key") {
      options.tlsKeyFile = value;
    } else if (name == "--smtp") {
      if (!value.starts_with("smtp://") && !value.starts_with("smtps://")) {
        return fail("--smtp wants an smtp:// or smtps:// URL");
      }
      options.smtpURL = value;
      if (urlPassword(value)) secretShown(name);
    } else if (name == "--smtp-password-file") {
      Result<std::string> password = readSecretFile(name, value);
      if (!password) return std::unexpected(password.error());
      options.smtpPassword = std::move(*password);
    } else if (name == "--mail-from") {
      if (!isMailAddress(value)) return fail("--mail-from wants a mail address, got " + value);
      options.mailFrom = value;
    } else if (name == "--noc-email") {
      // A second --noc-email replaces the first, unlike --webhook, which adds to the list.
      options.nocEmails.clear();
      size_t from = 0;
      while (from <= value.size()) {
        size_t comma = value.find(',', from);
        if (comma == std::string::npos) comma = value.size();
        const std::string address = value.substr(from, comma - from);
        if (!isMailAddress(address)) return fail("--noc-email wants ADDRESS[,ADDRESS], got " + value);
        options.nocEmails.push_back(address);
        from = comma + 1;
      }
    } else if (name == "--webhook") {
      // A user and password in it are fine: they are never shown.
      if (!isWebhookURL(value)) return fail("--webhook wants an http:// or https:// URL with a host");
      options.webhooks.push_back(value);
      // isWebhookURL has just found an authority in this value, so the dereference holds. A query
      // counts as a possible secret, as tokens are often passed there.
      if (splitURLAuthority(value)->userInfo || value.find('?') != std::string::npos) {
        secretShown(name);
      }
    } else if (name == "--webhook-file") {
      Result<std::string> url = readSecretFile(name, value);
      if (!url) return std::unexpected(url.error());
      // The message names the file and not the URL read from it, which may hold a token.
      if (!isWebhookURL(*url)) return fail("--webhook-file wants an http:// or https:// URL with a host in " + value);
      options.webhooks.push_back(std::move(*url));
    } else if (name == "--policy") {
      options.policyFile = value;
    } else if (name == "--member-contacts") {
      options.memberContactsFile = value;
    } else if (name == "--own") {
      options.ownFile = value;
    } else if (name == "--arp-storm" || name == "--nd-storm") {
      // The reference lets one check serve both options. Its type is unsigned, for which
      // from_chars takes no minus sign, so "-1" is refused rather than wrapping to a huge number.
      uint64_t& frames = name == "--arp-storm" ? options.arpStorm : options.ndStorm;
      if (!parseNumber(value, frames) || frames < 1) return fail(name + " wants a whole number of frames, at least 1");
    } else if (name == "--dead-query-threshold") {
      if (!parseNumber(value, options.deadQueryThreshold) || options.deadQueryThreshold < 1) {
        return fail("--dead-query-threshold wants a whole number of queries, at least 1");
      }
    } else if (name == "--member-notify-after" || name == "--member-renotify" || name == "--notify-retry" ||
               name == "--sweep-interval") {
      // The last arm of the choice below is whatever is left over, here --sweep-interval. An
      // option added to the condition above without an arm of its own would overwrite the sweep
      // interval.
      std::optional<std::chrono::seconds> duration = parseDuration(value, DurationForm::CountAndUnit);
      if (!duration) return fail(name + " wants a duration such as 90s, 30m or 7d, got " + value);
      (name == "--member-notify-after" ? options.memberNotifyAfterSeconds
       : name == "--member-renotify"   ? options.memberRenotifySeconds
       : name == "--notify-retry"      ? options.notifyRetrySeconds
                                       : options.sweepIntervalSeconds) = duration->count();
    } else {
      return fail("unknown option " + name);
    }
  }
  // Checked once all arguments are read, so the two may come in either order. The comparison is
  // true when just one of them is set.
  if (options.tlsCertFile.empty() != options.tlsKeyFile.empty()) {
    return fail("--tls-cert and --tls-key go together");
  }
  if (options.smtpURL.empty() != options.mailFrom.empty()) return fail("--smtp and --mail-from go together");
  // readSecretFile refuses an empty password, so an empty field means the option was not given. A
  // user part that starts with ":" is a password without a user, and the one from the file would
  // then belong to nobody.
  if (!options.smtpPassword.empty()) {
    std::optional<URLAuthority> authority = splitURLAuthority(options.smtpURL);
    if (!authority || !authority->userInfo || authority->userInfo->starts_with(':')) {
      return fail("--smtp-password-file needs --smtp with a user (smtp://USER@HOST)");
    }
  }
  // Webhooks need no such rule, as they do not go through the mail server.
  if (!options.nocEmails.empty() && options.smtpURL.empty()) return fail("--noc-email needs --smtp");
  return options;
}

}  // namespace ixsentry::receiver
