// Feeds arbitrary bytes to the receiver's reader of unknown-sample uploads,
// the pcap file the daemon's collector posts. A refusal must carry the
// reader's code and a one-line reason. An accepted file is uncompressed and
// read to its last byte: the file header and each record's 16-byte header
// and frame add up to the whole body, and every frame holds an Ethernet
// header whose source address is the record's MAC.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "decoder/mac_text.h"
#include "fuzz_invariant.h"
#include "receiver/ingest/batch_parser.h"

namespace {

using ixsentry::receiver::BatchReading;
using ixsentry::receiver::ReceivedFrame;

using ixsentry::fuzzing::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const BatchReading read = ixsentry::receiver::parseUnknownPcap(body);
  if (!read) {
    const std::string& reason = read.error().reason;
    using ixsentry::receiver::RejectionCode;
    require(read.error().code == RejectionCode::BadPcap ||
                (read.error().code == RejectionCode::Internal && reason.starts_with("cannot buffer")),
            "a refusal with a code the metrics do not know");
    require(!reason.empty(), "a refusal without a reason");
    require(reason.find('\n') == std::string::npos, "a reason of more than one line");
    return 0;
  }
  require(size >= 24, "accepted without a whole file header");
  require(!(data[0] == 0x1f && data[1] == 0x8b), "accepted a compressed file");
  size_t consumed = 24;
  for (const ReceivedFrame& frame : *read) {
    require(frame.frame.size() >= 14, "a frame shorter than an Ethernet header");
    require(frame.sourceMAC == ixsentry::macText({frame.frame[6], frame.frame[7], frame.frame[8], frame.frame[9],
                                                  frame.frame[10], frame.frame[11]}),
            "a source MAC other than the frame's");
    require(frame.label == "unknown", "an unknown sample with a rule label");
    require(frame.exchangeId >= 0 && frame.exchangeId < 1'000'000, "an exchange id that microseconds cannot carry");
    require(frame.captured.nanoseconds == 0 && frame.captured.utcOffsetSeconds == 0,
            "a sample time finer than the collector's second");
    require(frame.interfaceAddresses.empty(), "interface addresses in an unknown sample");
    consumed += 16 + frame.frame.size();
  }
  require(consumed == size, "an accepted file whose records do not add up to the body");
  return 0;
}
