// Decides for every captured frame whether it belongs to a protocol that has
// no business on an exchange LAN, and hands out records accordingly.
#pragma once

#include "capture/capture_session.h"
#include "rules/rule_table.h"  // IPv6AllNodes, matchRules
#include "wire/labels.h"       // Label

namespace ixsentry {

// Decodes `packetData` with the session's decoder, matches its layers against
// the rule table, puts known-bad records on session.output (waiting while it
// is full) and offers unknown samples to session.unknownPackets.
//
// Frames that matched nothing need a token from session.unknownLimits (timed
// by session.clock) before they are sampled, and are dropped when the queue is
// full; packets to the experiment hosts are sampled without a token and wait
// for room. A frame that fails to decode is only logged.
void classifyFrame(const SharedBytes& packetData, const CaptureInfo& captureInfo, CaptureSession& session);

}  // namespace ixsentry
