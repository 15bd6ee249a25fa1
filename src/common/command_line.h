// What a program's command line asks for, in one shape for ixsentry,
// ixsentry-inspect and ixsentry-receiver: the options to run with, the help
// text, or a usage error. A usage error's message names the problem on one
// line; the program shows it with its usage text and exits with
// usageErrorExitStatus. After the help text it exits with status 0.
#pragma once

#include <variant>

#include "common/result.h"

namespace ixsentry {

// The command line asked for the help text instead of a run.
struct HelpRequested {};

template <typename Options>
using CommandLine = Result<std::variant<Options, HelpRequested>>;

inline constexpr int usageErrorExitStatus = 2;

}  // namespace ixsentry
