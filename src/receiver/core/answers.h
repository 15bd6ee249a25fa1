// How a handler answers in one line of plain text, whichever part it is in.
#pragma once

#include <string_view>

#include "common/result.h"
#include "receiver/http/http_message.h"

namespace ixsentry::receiver {

// A one-line plain-text answer.
void answer(HttpResponse& response, int status, std::string_view text);
// The 500 for a database read that failed; the reason goes to the log only.
void answerReadFailed(HttpResponse& response, const Error& error);

}  // namespace ixsentry::receiver
