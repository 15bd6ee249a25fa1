// Endpoint URLs may carry credentials (http://user:secret@host/...). Whatever
// shows a URL in the log shows it through redactedURL, so a password never
// reaches the log; requests use the URL as given.
#pragma once

#include <string>
#include <string_view>

namespace ixsentry {

// `url` with the password of its user information replaced by "xxxxx";
// unchanged when it has none.
std::string redactedURL(std::string_view url);

// Every occurrence of `url` inside `text` replaced by redactedURL(url), for
// error texts of the HTTP client that quote the URL.
std::string redactURLIn(std::string_view text, std::string_view url);

}  // namespace ixsentry
