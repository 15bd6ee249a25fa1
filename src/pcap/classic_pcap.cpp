/*
 * Turns a failed read or a refused record header into the text that failure() gives, apart from
 * the per-frame steps inlined in the header.
 */
#include "pcap/classic_pcap.h"

namespace ixsentry {

ClassicPcapRecords::Step ClassicPcapRecords::failedRead(ReadStatus status, const char* where) {
  failure_ = status == ReadStatus::Failed ? source_.errorText() : std::string("capture stream ends inside ") + where;
  return Step::Failed;
}

ClassicPcapRecords::Step ClassicPcapRecords::faultyHeader(const ClassicPcapRecordHeader& header) {
  failure_ = classicPcapRecordFaultText(header, fields_.snapLength);
  return Step::Failed;
}

}  // namespace ixsentry
