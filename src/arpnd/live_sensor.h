// ixsentry-arpnd live: one capture thread per interface through libpcap
// (broadcast and multicast frames, and ARP and ICMPv6 sent to the host
// itself, tagged or not), each with its own minute, probe rounds and
// document; and one upload thread posting every finished minute.
#pragma once

#include <string>

#include "arpnd/arpnd_options.h"

namespace ixsentry::arpnd {

// The capture filter for an interface whose MAC is `mac` ("aa:bb:...").
std::string captureFilter(const std::string& mac);

// Runs until killed; returns an exit status only when it cannot start.
int runLiveSensor(const ArpndOptions& options, const char* version);

}  // namespace ixsentry::arpnd
