/*
 * Turns the two built-in experiment host texts into binary addresses on the first call and returns
 * the same object from then on.
 */
#include "rules/experiment_hosts.h"

#include <arpa/inet.h>

#include "common/experiment_constants.h"

namespace ixsentry {

const ExperimentHosts& builtInExperimentHosts() {
  static const ExperimentHosts hosts = [] {
    ExperimentHosts parsed;
    inet_pton(AF_INET, experimentIPv4Host, parsed.ipv4.data());
    inet_pton(AF_INET6, experimentIPv6Host, parsed.ipv6.data());
    return parsed;
  }();
  return hosts;
}

}  // namespace ixsentry
