// Posts one notification to a webhook (a chat service's incoming hook or
// the exchange's own endpoint) as JSON, with libcurl. Webhook URLs often
// carry their secret in the path, so outside this process a webhook is
// named by its host and a key derived from the whole URL, never by the URL.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"

namespace ixsentry::receiver {

// "hooks.example#3f1a...": the host, "#", and the first 16 hex digits of
// the URL's SHA-256.
std::string webhookReference(const std::string& url);
// The host part of a reference, for pages.
std::string webhookHost(const std::string& reference);

// Succeeds on a 2xx answer.
// The post ends at `timeout` whatever step it is at, or once `stop` is set.
Result<void> postWebhook(const std::string& url, const std::string& json,
                         std::chrono::seconds timeout = std::chrono::seconds(30),
                         std::shared_ptr<const std::atomic<bool>> stop = nullptr);

}  // namespace ixsentry::receiver
