// The read side of the store, for the web view, the API, the metrics and
// the notifications' texts: the offenders, frames and history of a window,
// and the incidents. It never writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "receiver/store/received_batch.h"

namespace ixsentry::receiver {

// One offender on one exchange LAN within a time window: a source MAC and
// the rule labels it was reported for.
struct OffenderLabel {
  std::string label;
  int64_t count = 0;
};
struct Offender {
  int64_t exchangeId = 0;
  std::string sourceMAC;
  std::vector<OffenderLabel> labels;  // by label
  int64_t count = 0;
  int64_t firstSeen = 0;  // capture times, Unix seconds
  int64_t lastSeen = 0;
};

// A stored frame without its bytes, for listings.
struct FrameSummary {
  int64_t id = 0;
  BatchKind kind = BatchKind::KnownBad;
  int64_t exchangeId = 0;
  std::string sourceMAC;
  std::string label;
  CaptureTime captured;
  int64_t receivedAt = 0;
  int64_t length = 0;
  std::string sender;
};

struct StoredFrame {
  FrameSummary summary;
  std::vector<uint8_t> frame;
  std::vector<std::string> interfaceAddresses;
};

// Which frames a listing or a download covers. Times are capture times in
// Unix seconds, `from` inclusive, `to` exclusive.
//
// Every field of the selections and queries here has an initializer, even
// the empty optionals: callers name only the fields they narrow by, and GCC
// 12 reports the fields a designated initializer leaves out as missing
// unless they have one of their own.
struct FrameSelection {
  std::optional<BatchKind> kind{};
  std::optional<int64_t> exchangeId{};
  std::optional<std::string> sourceMAC{};
  std::optional<std::string> label{};
  int64_t from = 0;
  int64_t to = INT64_MAX;
  int64_t limit = 1000;
};

struct StoreTotals {
  int64_t batches = 0;
  int64_t frames = 0;
  int64_t withheld = 0;  // records daemons reported withheld, over kept batches
};

enum class IncidentState : uint8_t { Open, Resolved };
// "open" / "resolved", as stored and shown.
const char* incidentStateName(IncidentState state);
std::optional<IncidentState> incidentStateNamed(std::string_view name);

// One member (or, when the export names none, one source MAC) sending one
// label on one exchange LAN. Times are capture times, Unix seconds.
struct Incident {
  int64_t id = 0;
  int64_t exchangeId = 0;
  std::string subject;  // "AS64500", or the source MAC
  std::optional<int64_t> memberAsn;
  std::string memberName;
  std::string label;
  IncidentState state = IncidentState::Open;
  int64_t opened = 0;
  int64_t lastSeen = 0;
  std::optional<int64_t> resolved;
  int64_t reopenCount = 0;
  int64_t frames = 0;
  // Listings with marks only: who acknowledged its current stretch, and
  // whether a silence holds it at the listing's time.
  std::optional<std::string> acknowledgedBy{};
  bool silenced = false;
};

// An incident's evidence: the known-bad frames of its label on its exchange
// LAN from its first frame to its last (from any of its MACs until one is
// chosen), the first `limit` of them.
FrameSelection incidentFrames(const Incident& incident, int64_t limit);

struct IncidentEvent {
  int64_t at = 0;
  // "opened", "resolved", "reopened"; or an operator's "acknowledged" or
  // "note", with its author and (a note's) text.
  std::string event;
  std::string author{};
  std::string text{};
};

struct IncidentDay {
  int64_t day = 0;  // Unix seconds at 00:00 UTC
  int64_t frames = 0;
};

struct IncidentDetail {
  Incident incident;
  std::vector<std::string> sourceMACs;
  std::vector<IncidentDay> days;      // oldest first
  std::vector<IncidentEvent> events;  // oldest first
  // The acknowledgement of its current stretch (since it last opened,
  // reopened or resolved), if any; it holds back the member's reminders.
  std::optional<IncidentEvent> acknowledged{};
};

// Which incidents a listing covers: open ones first, then the others, most
// recently seen first.
struct IncidentFilter {
  std::optional<int64_t> exchangeId{};
  std::optional<int64_t> asn{};
  std::optional<std::string> sourceMAC{};
  std::optional<std::string> label{};
  std::optional<IncidentState> state{};
  int64_t limit = 1000;
  // With the marks (who acknowledged, whether silenced), the silences
  // judged at this time. Without, the incidents alone are read, at a third
  // of the cost for thousands of them: the front page's count of what is
  // open needs no marks.
  std::optional<int64_t> marksAt{};
};

// What /metrics shows of the incidents.
struct IncidentTotals {
  struct OpenCount {
    int64_t exchangeId = 0;
    std::string label;
    int64_t count = 0;
    int64_t oldest = 0;  // when the longest open of them opened
  };
  std::vector<OpenCount> open;  // by exchange and label
  int64_t opened = 0;           // ever, first openings only
  int64_t reopened = 0;
  int64_t resolved = 0;
};

// Frames per hour or day from the history. `unknown` counts unknown samples;
// the labels count known-bad frames.
struct HistoryQuery {
  std::optional<int64_t> exchangeId{};
  std::optional<std::string> sourceMAC{};
  std::optional<int64_t> asn{};  // the member the export gave on arrival
  std::optional<std::string> label{};
  int64_t from = 0;  // whole hours or days are counted when they start in [from, to)
  int64_t to = 0;
  int64_t step = 3600;  // 3600 or 86400
};
struct HistoryPoint {
  int64_t start = 0;
  std::string kind;  // "known-bad" / "unknown"
  std::string label;
  int64_t frames = 0;
};

class HistoryReader {
 public:
  virtual ~HistoryReader() = default;

  // Whole days and hours of the window are counted from the history, the
  // partial hours at its ends from the frames.
  virtual Result<std::vector<Offender>> offenders(std::optional<int64_t> exchangeId, int64_t from, int64_t to) = 0;
  // Records the daemons withheld, in the hours of receipt that start in
  // [from, to).
  virtual Result<int64_t> withheld(int64_t from, int64_t to) = 0;
  virtual Result<std::vector<HistoryPoint>> history(const HistoryQuery& query) = 0;
  virtual Result<std::vector<Incident>> incidents(const IncidentFilter& filter) = 0;
  virtual Result<std::optional<IncidentDetail>> incident(int64_t id) = 0;
  virtual Result<IncidentTotals> incidentTotals() = 0;
  // The open incidents counted by exchange LAN and label, as the front page
  // shows them: a row a group, however many incidents are open.
  virtual Result<std::vector<IncidentTotals::OpenCount>> openIncidentCounts() = 0;
  virtual Result<std::vector<FrameSummary>> frames(const FrameSelection& selection) = 0;
  // Frames with their bytes, for pcap downloads.
  virtual Result<std::vector<StoredFrame>> frameContents(const FrameSelection& selection) = 0;
  // One frame; nullopt when there is no such frame.
  virtual Result<std::optional<StoredFrame>> frame(int64_t id) = 0;
  virtual Result<StoreTotals> totals() = 0;
  // Records daemons withheld from batches received in [from, to) (Unix
  // seconds of receipt).
  virtual Result<int64_t> withheldRecords(int64_t from, int64_t to) = 0;
};

}  // namespace ixsentry::receiver
