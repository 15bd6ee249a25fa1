// The one shape for an operation that can fail with a reason: a value, or an
// Error whose message is meant for people (a log line, an HTTP answer, a
// test's failure text). "Not found" is not a failure: an operation that may
// find nothing returns Result<std::optional<T>>.
//
// The per-frame path does not use this: the decoder returns its own outcome
// code so that a malformed frame costs no allocation.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace ixsentry {

struct Error {
  std::string message;
  // Trying again cannot mend it (a mail server refused this message for
  // good); most failures are worth another try.
  bool permanent = false;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// A failure the caller tells apart by its kind: a code from the operation's
// own enum beside the message for people.
template <typename Code>
struct CodedError {
  Code code;
  std::string message;
};

template <typename T, typename Code>
using CodedResult = std::expected<T, CodedError<Code>>;

// `return fail("why");` from a function returning any Result.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message), false});
}

}  // namespace ixsentry
