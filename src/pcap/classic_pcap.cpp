#include "pcap/classic_pcap.h"

namespace ixsentry {

std::unexpected<Error> ClassicPcapRecords::failedRead(ReadStatus status, const char* where) const {
  if (status == ReadStatus::Failed) return fail(source_.errorText());
  return fail(std::string("capture stream ends inside ") + where);
}

std::unexpected<Error> ClassicPcapRecords::faultyHeader(const ClassicPcapRecordHeader& header) const {
  return fail(classicPcapRecordFaultText(header, fields_.snapLength));
}

}  // namespace ixsentry
