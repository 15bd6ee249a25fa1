/*
 * Sets a status and a plain-text body closed by a newline; a failed database read is logged first,
 * then answered the same way with fixed wording.
 */
#include "receiver/core/answers.h"

#include <string>

#include "common/log.h"

namespace ixsentry::receiver {

void answer(HttpResponse& response, int status, std::string_view text) {
  response.status = status;
  std::string body(text);
  body += '\n';
  response.setContent(body, "text/plain; charset=utf-8");
}

void answerReadFailed(HttpResponse& response, const Error& error) {
  logf("Database read failed: %v", error.message);
  answer(response, 500, "database read failed");
}

}  // namespace ixsentry::receiver
