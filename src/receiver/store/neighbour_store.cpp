// The address-resolution sensors' part of the SQL store: a minute's counts
// added to its hour, the minute judged over the hour in the same
// transaction, the findings' share of the minute reported to the incidents
// with the example frames behind them, and the counts read back.
#include "receiver/store/neighbour_store.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "decoder/mac_text.h"
#include "receiver/store/batch_history.h"
#include "receiver/store/sql_store.h"

namespace ixsentry::receiver {
namespace {

// Both arguments must be string literals, as they are joined into the SQL text. `excluded` is the
// row that met the conflict: with 100 kept and 40 arriving, the result is 40.
#define IXSENTRY_EARLIER(table, column) \
  " CASE WHEN excluded." column " < " table "." column " THEN excluded." column " ELSE " table "." column " END"
// The counterpart for last_seen: with 100 kept and 40 arriving, 100 stays, so a minute posted late
// cannot move the end back.
#define IXSENTRY_LATER(table, column) \
  " CASE WHEN excluded." column " > " table "." column " THEN excluded." column " ELSE " table "." column " END"

// A key already counted in this hour is added to: 7 frames kept and 5 arriving make 12. Adding is
// not repeatable, so the same minute must not come through twice; storeNeighbourMinute sees to
// that by the body's digest. The list at the end has one entry per column.
const ManyRows addClaims{
    "INSERT INTO neighbour_claims (hour, exchange_id, address, mac, kind, frames, first_seen, last_seen) VALUES ",
    " ON CONFLICT (hour, exchange_id, address, mac, kind) DO UPDATE SET frames = neighbour_claims.frames +"
    " excluded.frames, first_seen =" IXSENTRY_EARLIER("neighbour_claims", "first_seen") ", last_seen =" IXSENTRY_LATER(
        "neighbour_claims", "last_seen"),
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
const ManyRows addQueries{
    "INSERT INTO neighbour_queries (hour, exchange_id, target, querier, queries, first_seen, last_seen) VALUES ",
    " ON CONFLICT (hour, exchange_id, target, querier) DO UPDATE SET queries = neighbour_queries.queries +"
    " excluded.queries, first_seen =" IXSENTRY_EARLIER(
        "neighbour_queries", "first_seen") ", last_seen =" IXSENTRY_LATER("neighbour_queries", "last_seen"),
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
const ManyRows addFrames{
    "INSERT INTO neighbour_frames (hour, exchange_id, mac, broadcast, multicast, arp, nd) VALUES ",
    " ON CONFLICT (hour, exchange_id, mac) DO UPDATE SET broadcast = neighbour_frames.broadcast + excluded.broadcast,"
    " multicast = neighbour_frames.multicast + excluded.multicast, arp = neighbour_frames.arp + excluded.arp,"
    " nd = neighbour_frames.nd + excluded.nd",
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
const ManyRows addProbes{
    "INSERT INTO neighbour_probes (hour, exchange_id, address, asked, answered) VALUES ",
    " ON CONFLICT (hour, exchange_id, address) DO UPDATE SET asked = neighbour_probes.asked + excluded.asked,"
    " answered = neighbour_probes.answered + excluded.answered",
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
// An outcome that changes starts its `since` again; a probe older than the
// one kept (a minute posted late) changes nothing.
const ManyRows setProbeStates{
    "INSERT INTO neighbour_probe_states (exchange_id, address, answering, since, last_asked, answered_by) VALUES ",
    " ON CONFLICT (exchange_id, address) DO UPDATE SET since = CASE WHEN neighbour_probe_states.answering ="
    " excluded.answering THEN neighbour_probe_states.since ELSE excluded.since END, answering = excluded.answering,"
    " last_asked = excluded.last_asked, answered_by = excluded.answered_by"
    " WHERE excluded.last_asked >= neighbour_probe_states.last_asked",
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};

// The window is half-open and goes by the start of the hour: a `from` of 3700 leaves out the hour
// that began at 3600, even though part of it lies inside. Rows of several hours fold into one per
// address, MAC and kind.
const char* const claimsOfWindow =
    "SELECT address, mac, kind, SUM(frames), MIN(first_seen), MAX(last_seen) FROM neighbour_claims"
    " WHERE exchange_id = $1 AND hour >= $2 AND hour < $3 GROUP BY address, mac, kind ORDER BY address, mac, kind";
// The same window rule as for claims. storedNeighbourHour reads one hour with it, neighbourQueries
// as many as it is asked for.
const char* const queriesOfWindow =
    "SELECT target, querier, SUM(queries), MIN(first_seen), MAX(last_seen) FROM neighbour_queries"
    " WHERE exchange_id = $1 AND hour >= $2 AND hour < $3 GROUP BY target, querier ORDER BY target, querier";
const char* const probeStatesOf =
    "SELECT address, answering, since, last_asked, answered_by FROM neighbour_probe_states WHERE exchange_id = $1"
    " ORDER BY address";
// One MAC at a time: a member has a few, and each reads by the hours'
// key.
const char* const framesOfMAC =
    "SELECT hour, broadcast, multicast, arp, nd FROM neighbour_frames WHERE exchange_id = $1 AND mac = $2"
    " AND hour >= $3 AND hour < $4";
// UNION drops duplicates, so an exchange found in several tables comes once. Probe states have no
// hour and are matched by when the address was last asked. Frame counts alone do not list an
// exchange.
const char* const exchangesOfWindow =
    "SELECT DISTINCT exchange_id FROM neighbour_claims WHERE hour >= $1 AND hour < $2 UNION"
    " SELECT DISTINCT exchange_id FROM neighbour_queries WHERE hour >= $1 AND hour < $2 UNION"
    " SELECT DISTINCT exchange_id FROM neighbour_probe_states WHERE last_asked >= $1 AND last_asked < $2"
    " ORDER BY 1";

// Each takes the one cutoff as $1. An hour goes as a whole once its start lies before the cutoff;
// a probe state goes when its address was last asked before it.
const char* const pruneStatements[] = {
    "DELETE FROM neighbour_claims WHERE hour < $1",
    "DELETE FROM neighbour_queries WHERE hour < $1",
    "DELETE FROM neighbour_frames WHERE hour < $1",
    "DELETE FROM neighbour_probes WHERE hour < $1",
    "DELETE FROM neighbour_probe_states WHERE last_asked < $1",
};

// The most example frames one finding keeps of a minute.
constexpr size_t examplesPerFinding = 3;

// Takes the answered_by column apart for probeStates. Runs of blanks give no empty words: "a  b"
// gives "a" and "b", and an empty column gives an empty list.
std::vector<std::string> splitBlanks(const std::string& joined) {
  std::vector<std::string> words;
  size_t from = 0;
  while (from < joined.size()) {
    size_t blank = joined.find(' ', from);
    if (blank == std::string::npos) blank = joined.size();
    if (blank > from) words.push_back(joined.substr(from, blank - from));
    from = blank + 1;
  }
  return words;
}

// The share of one finding that the posted minute brings: what the
// incident adds, and the example frames that show it.
struct MinuteShare {
  // The two times below mean nothing while this is zero, so a reader must check it first.
  int64_t count = 0;
  int64_t firstSeen = 0;
  int64_t lastSeen = 0;
  // The pointers lead into the posted document, which has to outlive the share.
  std::vector<std::pair<MACAddress, const NeighbourExample*>> examples;

  // Widens the span and adds to the count. Nothing is taken from a zero count, so its times cannot
  // stretch the span. The first real addition sets both times rather than comparing them with the
  // initial 0, which would win every minimum. The count stops at INT64_MAX instead of overflowing.
  // addNeighbourCounts uses this as a plain accumulator too, with no examples.
  void add(uint64_t more, int64_t first, int64_t last) {
    if (more == 0) return;
    firstSeen = count == 0 ? first : std::min(firstSeen, first);
    lastSeen = count == 0 ? last : std::max(lastSeen, last);
    count += static_cast<int64_t>(std::min<uint64_t>(more, INT64_MAX - static_cast<uint64_t>(count)));
  }
};

bool namesMAC(const neighbours::Finding& finding, const MACAddress& mac) {
  return finding.mac == mac ||
         std::find(finding.otherMACs.begin(), finding.otherMACs.end(), mac) != finding.otherMACs.end();
}

// Findings are judged over the hour, but an incident must grow by only what the new minute holds.
// This goes back to the posted document and picks the entries that back the finding, from the list
// its label concerns: frame counts for storms, queries for dead addresses, claims and probe
// answers for the others. A count of zero means that the finding rests on earlier minutes.
MinuteShare shareOf(const neighbours::Finding& finding, const NeighbourDocument& minute) {
  using neighbours::FindingLabel;
  MinuteShare share;
  const int64_t start = minute.minute;
  switch (finding.label) {
    case FindingLabel::ARPStorm:
    case FindingLabel::NDStorm:
      for (const NeighbourFrameCounts& frames : minute.frames) {
        if (frames.mac != finding.mac) continue;
        // Frame counts carry no times of their own, so the share spans the whole minute: one that
        // starts at 1200 gives 1200 to 1259.
        share.add(finding.label == FindingLabel::ARPStorm ? frames.arp : frames.nd, start, start + 59);
      }
      return share;
    case FindingLabel::DeadAddressQueries:
      for (const NeighbourQuery& query : minute.queries) {
        // Queries for the address by a querier the finding does not name are left out.
        if (query.target == finding.address && namesMAC(finding, query.querier)) {
          share.add(query.count, query.first.unixSeconds, query.last.unixSeconds);
        }
      }
      return share;
    default: break;
  }
  // A duplicate address concerns several MACs, so a claim by any MAC the finding names counts. For
  // the other labels handled from here on, a claim counts only if the finding's own MAC made it.
  const bool duplicate = finding.label == FindingLabel::DuplicateAddress;
  for (const NeighbourClaim& claim : minute.claims) {
    if (claim.address != finding.address) continue;
    if (duplicate ? !namesMAC(finding, claim.mac) : claim.mac != finding.mac) continue;
    share.add(claim.count, claim.first.unixSeconds, claim.last.unixSeconds);
    // The limit holds across all matching claims, not for each: the first three in document order
    // are kept, each with the MAC that made its claim.
    for (const NeighbourExample& example : claim.examples) {
      if (share.examples.size() < examplesPerFinding) share.examples.emplace_back(claim.mac, &example);
    }
  }
  // An answer to a probe also shows the finding's MAC at the address. It adds one, at the time the
  // probe was asked, and brings no example frame. Duplicate addresses take their share from claims
  // alone.
  if (!duplicate) {
    for (const NeighbourProbe& probe : minute.probes) {
      if (probe.address != finding.address) continue;
      for (const MACAddress& mac : probe.answeredBy) {
        if (mac == finding.mac) share.add(1, probe.asked.unixSeconds, probe.asked.unixSeconds);
      }
    }
  }
  return share;
}

// The name the plan gives the member with this ASN.
std::string memberNameOf(const neighbours::AddressPlan& plan, const std::optional<int64_t>& asn) {
  // Without this, an absent ASN would compare equal to an assignment that has none, and a member
  // name could be taken from there.
  if (!asn) return "";
  for (const neighbours::AddressAssignment& entry : plan.assignments) {
    // The first assignment that matches gives the name; the exchange's own addresses are passed
    // over. With no match the name stays empty.
    if (entry.memberAsn == asn && !entry.exchangeOwn) return entry.memberName;
  }
  return "";
}

// What an incident is about: a duplicate address is one incident per
// address (its member named beside it); the rest are about the member
// owning the MAC, or the MAC.
std::string subjectOf(const neighbours::Finding& finding) {
  // Keyed by address, the findings about one contested address meet in one report whichever MAC or
  // member each names first.
  if (finding.label == neighbours::FindingLabel::DuplicateAddress) return finding.address.text();
  return incidentSubject(finding.memberAsn, macText(finding.mac));
}

// Counts are unsigned in the documents but signed in the database; a plain cast of anything above
// INT64_MAX would come out negative.
int64_t clampCount(uint64_t count) { return static_cast<int64_t>(std::min<uint64_t>(count, INT64_MAX)); }

}  // namespace

// Works by comparing with the text of each kind listed here. A new kind has to join the list, or
// storedNeighbourHour and neighbourClaims will skip its stored rows.
std::optional<ClaimKind> claimKindNamed(std::string_view name) {
  for (ClaimKind kind : {ClaimKind::ArpRequestSender, ClaimKind::ArpReply, ClaimKind::GratuitousArp,
                         ClaimKind::NeighbourAdvertisement, ClaimKind::NeighbourSolicitationSource}) {
    if (name == claimKindText(kind)) return kind;
  }
  return std::nullopt;
}

// Folds the minute's lists by key and adds them to the tables, claims first and probe states last.
// It neither locks nor begins a transaction: storeNeighbourMinute has done both and hands an error
// from here to finish.
Result<void> SQLStore::addNeighbourCounts(const NeighbourDocument& document) {
  const int64_t hour = hourStart(document.minute);
  const int64_t exchange = document.exchange;
  // A minute may name a key twice; each key is one row of its statement.
  std::map<std::tuple<std::string, std::string, std::string>, MinuteShare> claims;
  // Keys are the texts that go into the columns, so entries that would meet in one row meet here
  // first. PostgreSQL refuses an upsert that touches the same row twice in one statement.
  for (const NeighbourClaim& claim : document.claims) {
    claims[{claim.address.text(), macText(claim.mac), std::string(claimKindText(claim.kind))}].add(
        claim.count, claim.first.unixSeconds, claim.last.unixSeconds);
  }
  std::vector<Parameter> rows;
  for (const auto& [key, counted] : claims) {
    // Entries that add up to nothing have no valid times, so they get no row.
    if (counted.count == 0) continue;
    rows.insert(rows.end(), {hour, exchange, std::get<0>(key), std::get<1>(key), std::get<2>(key), counted.count,
                             counted.firstSeen, counted.lastSeen});
  }
  if (Result<void> added = writeRows(addClaims, rows); !added) return added;

  std::map<std::pair<std::string, std::string>, MinuteShare> queries;
  for (const NeighbourQuery& query : document.queries) {
    queries[{query.target.text(), macText(query.querier)}].add(query.count, query.first.unixSeconds,
                                                               query.last.unixSeconds);
  }
  rows.clear();
  for (const auto& [key, counted] : queries) {
    if (counted.count == 0) continue;
    rows.insert(rows.end(),
                {hour, exchange, key.first, key.second, counted.count, counted.firstSeen, counted.lastSeen});
  }
  if (Result<void> added = writeRows(addQueries, rows); !added) return added;

  std::map<std::string, std::array<int64_t, 4>> frames;
  for (const NeighbourFrameCounts& counts : document.frames) {
    // A new key starts with four zeros, since the map value-initialises the array.
    std::array<int64_t, 4>& sum = frames[macText(counts.mac)];
    // The order must match the columns of addFrames, as the sums are bound by position below.
    const uint64_t values[] = {counts.broadcast, counts.multicast, counts.arp, counts.nd};
    for (size_t i = 0; i < sum.size(); ++i) sum[i] = clampCount(static_cast<uint64_t>(sum[i]) + values[i]);
  }
  rows.clear();
  // Unlike claims and queries, a MAC whose counts are all zero still gets its row.
  for (const auto& [mac, sum] : frames) rows.insert(rows.end(), {hour, exchange, mac, sum[0], sum[1], sum[2], sum[3]});
  if (Result<void> added = writeRows(addFrames, rows); !added) return added;

  // Per address: the probes of the minute counted, and the latest kept as
  // the address's state.
  std::map<std::string, std::pair<int64_t, int64_t>> probes;  // asked, answered
  std::map<std::string, const NeighbourProbe*> latest;
  for (const NeighbourProbe& probe : document.probes) {
    const std::string address = probe.address.text();
    std::pair<int64_t, int64_t>& counted = probes[address];
    ++counted.first;
    // Counts probes, not answers: one probe answered by two MACs adds one here.
    if (!probe.answeredBy.empty()) ++counted.second;
    const NeighbourProbe*& newest = latest[address];
    // Probes may come in any order. With equal times the later one in the document wins, in line
    // with the >= in setProbeStates.
    if (newest == nullptr || newest->asked.unixSeconds <= probe.asked.unixSeconds) newest = &probe;
  }
  rows.clear();
  for (const auto& [address, counted] : probes)
    rows.insert(rows.end(), {hour, exchange, address, counted.first, counted.second});
  if (Result<void> added = writeRows(addProbes, rows); !added) return added;
  rows.clear();
  // One row per address here too, holding the latest probe alone; the earlier ones live on only in
  // the counts.
  for (const auto& [address, probe] : latest) {
    std::vector<std::string> macs;
    for (const MACAddress& mac : probe->answeredBy) macs.push_back(macText(mac));
    // The probe's time is given as both `since` and `last_asked`, and the upsert decides which
    // `since` stays. With an address answering since 100, a probe at 160 that is answered keeps
    // 100; one that is not sets `since` to 160.
    rows.insert(rows.end(), {exchange, address, int64_t{probe->answeredBy.empty() ? 0 : 1}, probe->asked.unixSeconds,
                             probe->asked.unixSeconds, joinAddressList(macs)});
  }
  return writeRows(setProbeStates, rows);
}

// Builds a document from the stored sums, so that the hour can be judged like a posted minute. It
// is called after addNeighbourCounts in the same transaction and so includes the minute just
// added. Frames, probes and example frames are left empty.
Result<NeighbourDocument> SQLStore::storedNeighbourHour(int64_t exchangeId, int64_t hour) {
  NeighbourDocument stored;
  stored.exchange = exchangeId;
  // The start of the hour stands in for the minute.
  stored.minute = hour;
  Result<void> read = writeQuery(claimsOfWindow, {exchangeId, hour, hour + 3600}, [&stored](const Row& row) {
    std::optional<IPAddress> address = IPAddress::parse(row.text(0));
    std::optional<MACAddress> mac = parseMACText(row.text(1));
    std::optional<ClaimKind> kind = claimKindNamed(row.text(2));
    // A row whose text does not parse is left out of the judging rather than failing the whole
    // minute.
    if (!address || !mac || !kind) return;
    NeighbourClaim& claim = stored.claims.emplace_back();
    claim.address = *address;
    claim.mac = *mac;
    claim.kind = *kind;
    claim.count = static_cast<uint64_t>(row.integer(3));
    claim.first.unixSeconds = row.integer(4);
    claim.last.unixSeconds = row.integer(5);
  });
  if (!read) return std::unexpected(read.error());
  read = writeQuery(queriesOfWindow, {exchangeId, hour, hour + 3600}, [&stored](const Row& row) {
    std::optional<IPAddress> target = IPAddress::parse(row.text(0));
    std::optional<MACAddress> querier = parseMACText(row.text(1));
    if (!target || !querier) return;
    NeighbourQuery& query = stored.queries.emplace_back();
    query.target = *target;
    query.querier = *querier;
    query.count = static_cast<uint64_t>(row.integer(2));
    query.first.unixSeconds = row.integer(3);
    query.last.unixSeconds = row.integer(4);
  });
  if (!read) return std::unexpected(read.error());
  return stored;
}

// Counts a posted minute, judges it and reports to the incidents, all in one transaction. The
// counts go in first because the judging reads the hour back from the tables. Three cases end
// early with success: a body stored before, a minute without a plan, and one that brings nothing
// to any finding.
Result<NeighbourStoreOutcome> SQLStore::storeNeighbourMinute(const NeighbourMinute& minute) {
  const NeighbourDocument& document = minute.document;
  // The example frames behind the minute's findings go in as known-bad
  // frames of the finding's label, so that incident pages, their pcap
  // downloads and mails show them as they show any other; worked out before
  // the transaction (PostgreSQL makes the day's frame partition first).
  NeighbourStoreOutcome outcome;
  // Held to the end: rebuildIncidentsStep takes the same mutex, so the two cannot interleave
  // within one receiver.
  std::lock_guard<std::mutex> lock(writeMutex_);
  ReceivedBatch examples;
  examples.kind = BatchKind::KnownBad;
  examples.sender = minute.sender;
  examples.receivedAt = minute.receivedAt;
  if (Result<void> ready = prepareBatch(examples); !ready) return std::unexpected(ready.error());
  if (Result<void> begun = begin(); !begun) return std::unexpected(begun.error());
  // Once begin has succeeded, each way out goes through finish, errors included, so that no
  // transaction is left open. The returns above this point are plain because none has begun.
  const auto failed = [this](const Error& error) {
    return finish(Result<NeighbourStoreOutcome>(std::unexpected(error)));
  };
  // The digest is claimed in the transaction that adds the counts. When the claim writes no row,
  // the body has been stored already, and adding it again would double its counts. An empty digest
  // skips the check.
  if (!minute.bodyDigest.empty()) {
    Result<int64_t> claimed = write(sql::claimDigest, {minute.bodyDigest, minute.receivedAt});
    if (!claimed) return failed(claimed.error());
    if (*claimed == 0) {
      outcome.outcome = StoreOutcome::AlreadyStored;
      return finish(Result<NeighbourStoreOutcome>(outcome));
    }
  }
  if (Result<void> added = addNeighbourCounts(document); !added) return failed(added.error());
  // Without a plan there is nothing to judge against; the counts are kept all the same.
  if (!minute.plan) return finish(Result<NeighbourStoreOutcome>(outcome));

  // The hour so far (this minute's claims and queries now in it), and the
  // minute's own frames and probes: storms are a minute's, probes are
  // answered once.
  Result<NeighbourDocument> hour = storedNeighbourHour(document.exchange, hourStart(document.minute));
  if (!hour) return failed(hour.error());
  // The minute's claims and queries must not be judged from here as well: they are already in the
  // hour's sums.
  NeighbourDocument ofMinute = withoutLists(document);
  ofMinute.frames = document.frames;
  ofMinute.probes = document.probes;
  const NeighbourDocument judged[] = {std::move(*hour), std::move(ofMinute)};
  const std::vector<neighbours::Finding> findings = neighbours::judgeNeighbours(*minute.plan, judged, minute.settings);

  std::map<IncidentKey, IncidentReport> reports;
  for (const neighbours::Finding& finding : findings) {
    // The hour is judged again with every minute, so a finding raised by minute 10 can return at
    // minute 11 although nothing new came. Its share is then zero, and reporting it would keep the
    // incident from going quiet.
    const MinuteShare share = shareOf(finding, document);
    if (share.count == 0) continue;  // reported with the minutes that brought it
    const std::string label(neighbours::findingLabelText(finding.label));
    // Findings with the same subject and label meet in one report: their frames add up, their
    // times widen, and the member named is that of the last one.
    IncidentReport& report = reports[IncidentKey{document.exchange, subjectOf(finding), label}];
    report.memberAsn = finding.memberAsn;
    report.memberName = memberNameOf(*minute.plan, finding.memberAsn);
    // Zero frames marks a report just created by the map. Zero shares are skipped above, so this
    // holds for the first finding alone.
    report.firstSeen = report.frames == 0 ? share.firstSeen : std::min(report.firstSeen, share.firstSeen);
    report.lastSeen = report.frames == 0 ? share.lastSeen : std::max(report.lastSeen, share.lastSeen);
    report.frames += share.count;
    // The whole share goes to the day of its first frame, even if it runs past midnight.
    report.framesByDay[dayStart(share.firstSeen)] += share.count;
    report.sourceMACs.insert(macText(finding.mac));
    for (const MACAddress& mac : finding.otherMACs) report.sourceMACs.insert(macText(mac));
    // Counts findings, not reports: two that meet in one report count as two.
    ++outcome.findings;
    // Each example is filed under the MAC that made the claim, which for a duplicate address need
    // not be the finding's first MAC.
    for (const auto& [mac, example] : share.examples) {
      ReceivedFrame& frame = examples.frames.emplace_back();
      frame.exchangeId = document.exchange;
      frame.sourceMAC = macText(mac);
      frame.label = label;
      frame.frame = std::vector<uint8_t>(example->data.begin(), example->data.end());
      frame.captured = example->time;
      frame.memberAsn = finding.memberAsn;
      frame.memberName = report.memberName;
    }
  }
  // Leaving here avoids waiting for the turn that receivers sharing the database take at incident
  // writes.
  if (reports.empty()) return finish(Result<NeighbourStoreOutcome>(outcome));
  // As a batch's reports: one receiver at a time, quiet incidents resolved
  // first.
  if (Result<bool> turn = takeTurn(SharedJob::incidentWrites); !turn) return failed(turn.error());
  // Must come before reportIncidents: an incident whose quiet period has run out ends first,
  // instead of being carried on by the new report.
  if (Result<int64_t> swept = resolveQuiet(minute.receivedAt); !swept) return failed(swept.error());
  if (!examples.frames.empty()) {
    if (Result<void> inserted = insertBatch(examples); !inserted) return failed(inserted.error());
    outcome.examples = static_cast<int64_t>(examples.frames.size());
  }
  // The exchange's policy gives the quiet and reopen periods and who hears
  // of the incident, as for a batch's labels.
  std::map<int64_t, ExchangeRules> rules;
  // Looks up an exchange's rules once and keeps them for the call. The reference returned stays
  // valid, since a std::map does not move its entries when others are added.
  const auto rulesOf = [this, &rules](int64_t exchangeId) -> const ExchangeRules& {
    auto found = rules.find(exchangeId);
    if (found == rules.end()) found = rules.emplace(exchangeId, policy_.rulesFor(exchangeId)).first;
    return found->second;
  };
  if (Result<void> reported = reportIncidents(reports, minute.receivedAt, rulesOf); !reported) {
    return failed(reported.error());
  }
  return finish(Result<NeighbourStoreOutcome>(outcome));
}

// Returns the rows deleted from all five tables together. It takes no lock and begins no
// transaction itself; after a failure the statements left are not run and the count so far is
// dropped.
Result<int64_t> SQLStore::pruneNeighbourHistory(int64_t before) {
  int64_t deleted = 0;
  for (const char* statement : pruneStatements) {
    Result<int64_t> more = write(statement, {before});
    if (!more) return more;
    deleted += *more;
  }
  return deleted;
}

// Addresses and MACs are returned as the stored text, without parsing. A row is dropped only when
// its kind is not one that claimKindNamed knows.
Result<std::vector<NeighbourClaimCount>> SQLStore::neighbourClaims(int64_t exchangeId, int64_t from, int64_t to) {
  std::vector<NeighbourClaimCount> out;
  Result<void> done = read(claimsOfWindow, {exchangeId, from, to}, [&out](const Row& row) {
    std::optional<ClaimKind> kind = claimKindNamed(row.text(2));
    if (!kind) return;
    out.push_back(NeighbourClaimCount{row.text(0), row.text(1), *kind, row.integer(3), row.integer(4), row.integer(5)});
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

// Every row of the window is returned, summed over its hours, in order of target and querier.
Result<std::vector<NeighbourQueryCount>> SQLStore::neighbourQueries(int64_t exchangeId, int64_t from, int64_t to) {
  std::vector<NeighbourQueryCount> out;
  Result<void> done = read(queriesOfWindow, {exchangeId, from, to}, [&out](const Row& row) {
    out.push_back(NeighbourQueryCount{row.text(0), row.text(1), row.integer(2), row.integer(3), row.integer(4)});
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

// Gives the latest known outcome per address, however old, as there is no window here. The flag
// was written as 0 or 1.
Result<std::vector<ProbeState>> SQLStore::probeStates(int64_t exchangeId) {
  std::vector<ProbeState> out;
  Result<void> done = read(probeStatesOf, {exchangeId}, [&out](const Row& row) {
    out.push_back(
        ProbeState{row.text(0), row.integer(1) != 0, row.integer(2), row.integer(3), splitBlanks(row.text(4))});
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

// Adds up the hours of several MACs, such as those of one member. Hours come in ascending order
// from the map; one without any row is missing from the result, not given as zeros.
Result<std::vector<NeighbourFrameHour>> SQLStore::neighbourFrameHours(int64_t exchangeId,
                                                                      const std::vector<std::string>& macs,
                                                                      int64_t from, int64_t to) {
  std::map<int64_t, NeighbourFrameHour> hours;
  // The set drops repeated MACs, which would otherwise be read and added twice.
  for (const std::string& mac : std::set<std::string>(macs.begin(), macs.end())) {
    Result<void> done = read(framesOfMAC, {exchangeId, mac, from, to}, [&hours](const Row& row) {
      // MACs seen in the same hour share this entry: 10 and 15 ARP frames make 25.
      NeighbourFrameHour& sum = hours[row.integer(0)];
      sum.hour = row.integer(0);
      // In the order of the selected columns; the hour is column 0, hence the i + 1 below.
      int64_t* const kinds[] = {&sum.broadcast, &sum.multicast, &sum.arp, &sum.nd};
      for (int i = 0; i < 4; ++i) {
        *kinds[i] = clampCount(static_cast<uint64_t>(*kinds[i]) + static_cast<uint64_t>(row.integer(i + 1)));
      }
    });
    // A failure on one MAC fails the whole call, since totals lacking a MAC would look complete.
    if (!done) return std::unexpected(done.error());
  }
  std::vector<NeighbourFrameHour> out;
  out.reserve(hours.size());
  for (const auto& [hour, sum] : hours) out.push_back(sum);
  return out;
}

// Exchanges come in ascending order, each once.
Result<std::vector<int64_t>> SQLStore::neighbourExchanges(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  Result<void> done = read(exchangesOfWindow, {from, to}, [&out](const Row& row) { out.push_back(row.integer(0)); });
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace ixsentry::receiver
