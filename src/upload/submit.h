// Posting finished batches to the two endpoints, with up to ten attempts per
// body, from a fixed number of upload threads that take batches from their
// upload lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/clock.h"
#include "upload/http_poster.h"
#include "upload/report_batch.h"
#include "upload/upload_line.h"

namespace ixsentry {

// A finished minute of known-bad records and the count of records withheld
// from it (by the storm limits, and the records of older minutes dropped to
// make room for it).
struct HeldReport {
  ReportBatch records;
  int64_t withheld = 0;
  size_t bytes() const { return records.bytes(); }
};

// A finished pcap file of unknown samples.
struct HeldPcap {
  std::vector<uint8_t> file;
  size_t bytes() const { return file.capacity(); }
};

// Bound of one known-bad POST body: a minute that writes more is split into
// several POSTs of whole records, each retried on its own.
inline constexpr size_t reportBodyLimit = IXSENTRY_REPORT_BODY_LIMIT;
// Upload threads per endpoint: the most POSTs in flight at once.
inline constexpr int reportUploadThreads = 2;
inline constexpr int pcapUploadThreads = 1;

// Posts a held minute as JSON ("application/json") in bodies of at most
// `maxBodyBytes`; the first carries the withheld count as a header when there
// is one. A minute that kept nothing but withheld records still posts an
// empty batch, so that the count arrives.
void submitHeldReportWith(HttpPoster& poster, const Clock& clock, const HeldReport& report, const std::string& endpoint,
                          size_t maxBodyBytes = reportBodyLimit);

// Posts one complete pcap file of unknown samples ("application/pcap").
void submitUnknownPacketspcapWith(HttpPoster& poster, const Clock& clock, const std::vector<uint8_t>& buf,
                                  const std::string& endpoint);

// Posts one JSON body (another program's document: ixsentry-arpnd's minute)
// with the same attempts and pauses as the known-bad batches; `what` names
// it in the log lines ("Uploaded <what>", "Could not upload <what>: ...").
// True when an attempt got status 200.
bool postJSONWithRetries(HttpPoster& poster, const Clock& clock, const std::string& endpoint, std::string_view body,
                         const std::string& what);

// Starts the upload threads, which post what their lines hold with the real
// HTTP client until the line is stopped.
void startReportUploads(UploadLine<HeldReport>& line, const std::string& endpoint);
void startPcapUploads(UploadLine<HeldPcap>& line, const std::string& endpoint);

// Short text for a byte count in steps of 1000: "999 B", "1.2 KB", "1.0 MB".
std::string ByteCountIEC(int64_t count);

}  // namespace ixsentry
