/*
 * Handles operators' sign-in and sign-out, their acknowledgements and notes on incidents, and the
 * silences, for the HTML forms and for JSON. Both variants share the helpers that check and act
 * (signInWith, remarkOn, silenceOf) and differ in how they answer: a page redirects after a
 * change, JSON reports the result. Handlers that change an incident or a silence call
 * requireOperator first; it fills in the 401 itself and makes sure of context.actions, which the
 * code after it uses without a test. The author of a change is taken from the session, not from
 * the request's fields.
 */
#include "receiver/web/operator_handlers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "common/duration_text.h"
#include "decoder/mac_text.h"
#include "receiver/web/html_view.h"
#include "receiver/web/operator_sessions.h"
#include "wire/rfc3339_time.h"

namespace ixsentry::receiver {

namespace {

using JSON = nlohmann::json;

constexpr const char* htmlType = "text/html; charset=utf-8";
constexpr const char* jsonType = "application/json";
// A note longer than this is refused: it is a remark, not a report.
constexpr size_t longestNote = 4000;
// Counted in bytes, like the limit for notes, and after trimming.
constexpr size_t longestReason = 500;
// The most silences one listing asks for, on the page and in JSON alike.
constexpr int64_t silencesListed = 1000;

// The fields of an application/x-www-form-urlencoded body, decoded.
std::multimap<std::string, std::string> formFields(std::string_view body) {
  // '+' stands for a blank and %XX for one byte, so "a%2Bb+c" gives "a+b c". A '%' without two hex
  // digits after it is kept as it is: "100%" stays "100%". Those digit tests also keep std::stoi
  // from throwing, and the casts keep isxdigit defined for bytes above 127.
  const auto decode = [](std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::multimap<std::string, std::string> fields;
  // The body is split at '&' and '=' before anything is decoded, so that an encoded separator
  // stays part of its value: "user=ann&text=a%26b" gives the two fields "ann" and "a&b".
  while (!body.empty()) {
    const size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    // The last pair has no '&' after it; removing the whole rest then ends the loop.
    body.remove_prefix(amp == std::string_view::npos ? body.size() : amp + 1);
    const size_t equals = pair.find('=');
    // Empty pairs, as "a=1&&b=2" has between its two ampersands, are dropped.
    if (pair.empty()) continue;
    // A name without '=' is kept as a field with an empty value.
    fields.emplace(decode(pair.substr(0, equals)),
                   equals == std::string_view::npos ? std::string() : decode(pair.substr(equals + 1)));
  }
  return fields;
}

// An absent field reads as empty, so callers can't tell the two apart and treat both as not given.
std::string field(const std::multimap<std::string, std::string>& fields, const std::string& name) {
  auto found = fields.find(name);
  return found == fields.end() ? std::string() : found->second;
}

std::string trimmed(std::string_view text) {
  // Text of nothing but blanks has no first character to keep and gives an empty string; the early
  // return also means that the second search below is sure to find something.
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

std::optional<OperatorSession> currentOperator(const RequestContext& context, const HttpRequest& request) {
  // A receiver without operators has no sessions to look up, so nobody counts as signed in there.
  if (!context.operators) return std::nullopt;
  return context.operators->session(OperatorSessions::cookieValueOf(request.headerValue("Cookie")), context.now());
}

// The signed-in operator; without one the 401 is given, in the form the
// caller answers in.
std::optional<OperatorSession> requireOperator(const RequestContext& context, const HttpRequest& request,
                                               HttpResponse& response, bool page) {
  std::optional<OperatorSession> session = currentOperator(context, request);
  // Both conditions matter: callers go on to use context.actions without testing it, relying on a
  // returned session to mean that it is there.
  if (session && context.actions) return session;
  // Tells apart a visitor who can sign in from a receiver where nobody can.
  const std::string why = context.operators ? "sign in first" : "this receiver has no operators (--users FILE)";
  if (page) {
    response.status = 401;
    // The page variant answers with the sign-in form itself, under status 401, and leads to the
    // incident list afterwards rather than repeating the refused change.
    response.setContent(signInPage(operatorPageState(context, request), why + " to change anything", "/incidents"),
                        htmlType);
  } else {
    answer(response, 401, context.operators ? "sign in first (POST /api/session)" : why);
  }
  return std::nullopt;
}

void seeOther(HttpResponse& response, const std::string& location) {
  // 303 makes the browser fetch the new location with GET, so reloading the page it lands on
  // doesn't send the form again.
  answer(response, 303, "see " + location);
  response.setHeader("Location", location);
}

// Where a sign-in from the page leads: a path of this receiver only.
// A browser drops tabs and line breaks from a URL and reads "\" as "/", so
// "/\t/host" would lead to another site.
std::string localPath(const std::string& next) {
  const bool plain = std::ranges::none_of(next, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || c == '\\';
  });
  // A leading "//" is ruled out because browsers read what follows it as a host. "/incident?id=5"
  // is kept, while "//host/x", "incidents" and an empty text all become "/incidents".
  const bool local = plain && next.starts_with('/') && !next.starts_with("//");
  return local ? next : "/incidents";
}

// Signing in and signing out both build their cookie here, so name and path match and the second
// replaces the first; a Max-Age of 0 makes the browser drop it. HttpOnly keeps it from scripts,
// and SameSite=Strict keeps browsers from sending it with requests that come from other sites.
// Secure is added only when the operators' settings ask for it, as browsers don't send such a
// cookie over plain HTTP.
std::string sessionCookie(const RequestContext& context, const std::string& value, int64_t maxAge) {
  return std::string(sessionCookieName) + "=" + value + "; Path=/; Max-Age=" + std::to_string(maxAge) +
         "; HttpOnly; SameSite=Strict" + (context.operators && context.operators->secureCookie() ? "; Secure" : "");
}

// Signs in with the fields; the refusal's status and text, or the session
// (its cookie set on the response).
std::optional<SignIn> signInWith(const RequestContext& context, const HttpRequest& request, HttpResponse& response,
                                 const std::multimap<std::string, std::string>& fields, std::string& refused,
                                 int& status) {
  // Set before anything is decided, so that refusals as well as successes are kept out of caches.
  response.setHeader("Cache-Control", "no-store");
  if (!context.operators) {
    status = 401;
    refused = "this receiver has no operators (--users FILE)";
    return std::nullopt;
  }
  SignIn result =
      context.operators->signIn(field(fields, "user"), field(fields, "password"), request.remoteAddress, context.now());
  // `status` and `refused` are written only on a refusal; on success they keep what the caller put
  // there.
  switch (result.outcome) {
    case SignIn::Outcome::SignedIn:
      response.setHeader("Set-Cookie",
                         sessionCookie(context, result.cookieValue, context.operators->lifetimeSeconds()));
      return result;
    case SignIn::Outcome::Refused:
      status = 401;
      // The text doesn't say which of the two was wrong, so it gives no hint whether the user name
      // exists.
      refused = "wrong user name or password";
      break;
    case SignIn::Outcome::Slowed:
    case SignIn::Outcome::Busy:
      // Both outcomes ask the client to wait and differ only in status: 429 for Slowed, 503 for
      // Busy. The wait is given twice, in the text for people and in Retry-After for programs.
      status = result.outcome == SignIn::Outcome::Slowed ? 429 : 503;
      refused = "too many sign-ins; try again in " + std::to_string(result.retryAfter) + " s";
      response.setHeader("Retry-After", std::to_string(result.retryAfter));
      break;
  }
  return std::nullopt;
}

void signOutWith(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  if (context.operators)
    context.operators->signOut(OperatorSessions::cookieValueOf(request.headerValue("Cookie")), context.now());
  // The cookie is cleared even if there was no session, or no operators at all, so signing out
  // leaves the browser without one either way.
  response.setHeader("Set-Cookie", sessionCookie(context, "", 0));
}

std::optional<int64_t> requestedId(const HttpRequest& request) {
  return request.hasParam("id") ? integerText(request.paramValue("id")) : std::nullopt;
}

// An acknowledgement or note by `session`'s operator: the status and text
// of a refusal, or 200.
std::pair<int, std::string> remarkOn(const RequestContext& context, const HttpRequest& request,
                                     const OperatorSession& session, const char* kind, const std::string& text) {
  // The id is checked before anything else, so a status of 200 or 409 means that it parsed.
  // Callers build on that when they put the id into a redirect or an answer.
  std::optional<int64_t> id = requestedId(request);
  if (!id) return {400, "id is not a number"};
  // Compared as string_view because `kind` is a bare pointer, and comparing two pointers would
  // compare addresses and not texts.
  if (kind == std::string_view(remark::note)) {
    if (text.empty()) return {400, "the note is empty"};
    if (text.size() > longestNote) return {400, "the note is longer than " + std::to_string(longestNote) + " bytes"};
  } else {
    // One acknowledgement a stretch: a second would only repeat who is on it.
    Result<std::optional<IncidentDetail>> detail = context.history.incident(*id);
    if (!detail) return {500, "database read failed"};
    // An incident that doesn't exist passes this test too, and is turned away by addRemark's false
    // with the 404 below.
    if (*detail && (*detail)->acknowledged) {
      return {409, "already acknowledged by " + (*detail)->acknowledged->author};
    }
  }
  Result<bool> added = context.actions->addRemark(*id, kind, session.user, text, context.now());
  if (!added) return {500, "database write failed"};
  if (!*added) return {404, "no such incident"};
  return {200, kind == std::string_view(remark::note) ? "noted" : "acknowledged"};
}

// A time in a form or JSON: Unix seconds or RFC 3339.
std::optional<int64_t> timeValue(const std::string& text) {
  // Whole numbers are tried first, so "1700000000" is taken as Unix seconds and only other text
  // goes to the RFC 3339 parser.
  if (std::optional<int64_t> seconds = integerText(text)) return seconds;
  if (Result<CaptureTime> when = parseRFC3339(text)) return when->unixSeconds;
  return std::nullopt;
}

// The silence the form's (or JSON's) texts describe, by `author` at `now`;
// the error is the refusal's text.
Result<Silence> silenceOf(const SilenceForm& form, const std::string& author, int64_t now) {
  // The checks run in order and the first that fails gives the refusal, so a form with several
  // mistakes reports one at a time. The start must be settled before the end, as a duration counts
  // from it.
  Silence silence;
  silence.author = author;
  silence.created = now;
  if (!form.exchange.empty()) {
    silence.exchangeId = integerText(form.exchange);
    if (!silence.exchangeId) return fail("exchange is not a number");
  }
  if (!form.asn.empty()) {
    std::string_view asn = form.asn;
    // Lets the number be typed the way networks write it: "AS64500" and "64500" both give 64500.
    if (asn.starts_with("AS") || asn.starts_with("as")) asn.remove_prefix(2);
    silence.asn = integerText(asn);
    if (!silence.asn || *silence.asn < 0) return fail("asn is not a number");
  }
  if (!form.mac.empty()) {
    // Upper-case addresses are refused, not converted, so the text stored is exactly the text
    // given.
    if (!isMACText(form.mac)) return fail("mac is not a lower-case MAC address");
    silence.sourceMAC = form.mac;
  }
  if (!form.label.empty()) silence.label = form.label;
  // Without this a form left blank would make a silence that names nothing in particular.
  if (!silence.exchangeId && !silence.asn && !silence.sourceMAC && !silence.label) {
    return fail("a silence needs at least one of exchange, asn, mac and label");
  }
  // An empty start means from now on; a given one may lie in the past or the future.
  silence.starts = now;
  if (!form.start.empty()) {
    std::optional<int64_t> start = timeValue(form.start);
    if (!start) return fail("start is not a time");
    silence.starts = *start;
  }
  if (form.end.empty()) return fail("end is missing");
  // A time is tried before a duration, so a bare number is a moment in Unix seconds and not a
  // length. "2h" with a start of 1,000,000 ends at 1,007,200.
  if (std::optional<int64_t> end = timeValue(form.end)) {
    silence.ends = *end;
  } else if (std::optional<std::chrono::seconds> length = parseDuration(form.end, DurationForm::CountAndUnit)) {
    silence.ends = silence.starts + length->count();
  } else {
    return fail("end is neither a time nor a duration (2h, 1d)");
  }
  if (silence.ends <= silence.starts) return fail("end is not after start");
  // Needed besides the check above because the start may be in the past: a start 10,000 seconds
  // ago with "2h" ends after its start, but 2,800 seconds before now.
  if (silence.ends <= now) return fail("end has passed");
  silence.reason = trimmed(form.reason);
  if (silence.reason.empty()) return fail("a silence needs a reason");
  if (silence.reason.size() > longestReason) return fail("the reason is too long");
  return silence;
}

JSON silenceJSON(const Silence& silence, int64_t now) {
  // Unset fields are written as null instead of being left out, so each silence has the same keys.
  const auto orNull = [](const auto& value) { return value ? JSON(*value) : JSON(); };
  return {{"id", silence.id},
          {"state", silenceStateAt(silence, now)},
          {"exchange", orNull(silence.exchangeId)},
          {"asn", orNull(silence.asn)},
          {"mac", orNull(silence.sourceMAC)},
          {"label", orNull(silence.label)},
          {"start", timeText(silence.starts)},
          {"end", timeText(silence.ends)},
          {"reason", silence.reason},
          {"author", silence.author},
          {"created", timeText(silence.created)},
          {"endedBy", orNull(silence.endedBy)}};
}

// Compact output. Bytes that aren't valid UTF-8, which notes or reasons may hold, are replaced; by
// default dump would throw on them.
std::string jsonText(const JSON& json) { return json.dump(-1, ' ', false, JSON::error_handler_t::replace); }

}  // namespace

OperatorPageState operatorPageState(const RequestContext& context, const HttpRequest& request) {
  OperatorPageState state;
  // Tells whether this receiver takes changes at all, whoever is asking; `user` below tells
  // whether somebody is signed in.
  state.changesAllowed = context.operators && context.actions;
  if (std::optional<OperatorSession> session = currentOperator(context, request)) state.user = session->user;
  // The address of the current page is put together again from its path and decoded parameters,
  // each encoded anew: "/incident" with id 7 gives "/incident?id=7".
  std::string here = request.path;
  for (const auto& [name, value] : request.params) {
    // Appended piece by piece: GCC 12 at -O3 misreads `"?" + std::string`
    // as an overlapping copy and warns, which stops a build with warnings
    // as errors (scripts/run.sh builds that way).
    here += here == request.path ? '?' : '&';
    here += urlEncode(name);
    here += '=';
    here += urlEncode(value);
  }
  state.here = here;
  return state;
}

void serveSignInPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  // `next` comes from the URL, so it goes through localPath before the form carries it on.
  response.setContent(signInPage(operatorPageState(context, request), "", localPath(request.paramValue("next"))),
                      htmlType);
}

void signInFromPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  const auto fields = formFields(request.body);
  std::string refused;
  int status = 200;
  // signInWith has put the cookie on the response by the time the redirect is made.
  if (signInWith(context, request, response, fields, refused, status)) {
    // Checked again here, since the form's field comes back from the client and need not be what
    // the page was given.
    return seeOther(response, localPath(field(fields, "next")));
  }
  response.status = status;
  // The refused form keeps the destination, so that a second try still leads there.
  response.setContent(signInPage(operatorPageState(context, request), refused, localPath(field(fields, "next"))),
                      htmlType);
}

void signOutFromPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  signOutWith(context, request, response);
  seeOther(response, "/");
}

void acknowledgeFromPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  std::optional<OperatorSession> session = requireOperator(context, request, response, true);
  if (!session) return;
  const auto [status, text] = remarkOn(context, request, *session, remark::acknowledged, "");
  // Unlike in JSON, 409 is no error here: somebody else was quicker, and the incident's page shows
  // who.
  if (status != 200 && status != 409) return answer(response, status, text);
  // The id can go into the URL as it is, because remarkOn would have answered 400 had it not
  // parsed as a number.
  seeOther(response, "/incident?id=" + request.paramValue("id"));
}

void noteFromPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  std::optional<OperatorSession> session = requireOperator(context, request, response, true);
  if (!session) return;
  const auto [status, text] =
      remarkOn(context, request, *session, remark::note, trimmed(field(formFields(request.body), "text")));
  // A note has no counterpart to the 409 above, since an incident can take any number of them;
  // each refusal is answered as it is.
  if (status != 200) return answer(response, status, text);
  seeOther(response, "/incident?id=" + request.paramValue("id"));
}

void serveSilencesPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  if (!context.actions) return answer(response, 404, "not found");
  Result<std::vector<Silence>> silences = context.actions->silences(context.now(), silencesListed);
  if (!silences) return answerReadFailed(response, silences.error());
  // Fills the form from the URL, which is how an incident page's silence link passes on its
  // exchange, member or MAC, and label.
  SilenceForm form;
  form.exchange = request.paramValue("exchange");
  form.asn = request.paramValue("asn");
  form.mac = request.paramValue("mac");
  form.label = request.paramValue("label");
  response.setContent(silencesPage(*silences, operatorPageState(context, request), form, context.now()), htmlType);
}

void addSilenceFromPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  std::optional<OperatorSession> session = requireOperator(context, request, response, true);
  if (!session) return;
  const auto fields = formFields(request.body);
  // The fields are filled by position, so their order must follow that of SilenceForm's members;
  // the last, empty one is `refused`.
  SilenceForm form{field(fields, "exchange"), field(fields, "asn"), field(fields, "mac"),    field(fields, "label"),
                   field(fields, "start"),    field(fields, "end"), field(fields, "reason"), ""};
  Result<Silence> silence = silenceOf(form, session->user, context.now());
  if (silence) {
    if (Result<int64_t> added = context.actions->addSilence(*silence); !added) {
      return answerReadFailed(response, added.error());
    }
    // Redirecting to the list, and not drawing it here, keeps a reload from adding the silence
    // twice.
    return seeOther(response, "/silences");
  }
  // The form again, as filled in, with the reason it was refused.
  form.refused = silence.error().message;
  Result<std::vector<Silence>> silences = context.actions->silences(context.now(), silencesListed);
  if (!silences) return answerReadFailed(response, silences.error());
  response.status = 400;
  response.setContent(silencesPage(*silences, operatorPageState(context, request), form, context.now()), htmlType);
}

void endSilenceFromPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  std::optional<OperatorSession> session = requireOperator(context, request, response, true);
  if (!session) return;
  std::optional<int64_t> id = requestedId(request);
  if (!id) return answer(response, 400, "id is not a number");
  Result<bool> ended = context.actions->endSilence(*id, session->user, context.now());
  if (!ended) return answerReadFailed(response, ended.error());
  // Whether a silence was in fact ended isn't looked at: the list shows its state either way. The
  // JSON variant answers 404 for that case.
  seeOther(response, "/silences");
}

void signInJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  std::string refused;
  int status = 200;
  // The request's body is form fields here too; only the answer is JSON.
  std::optional<SignIn> signedIn = signInWith(context, request, response, formFields(request.body), refused, status);
  if (!signedIn) return answer(response, status, refused);
  response.setContent(jsonText({{"user", signedIn->session.user}, {"expires", timeText(signedIn->session.expires)}}),
                      jsonType);
}

void signOutJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  signOutWith(context, request, response);
  answer(response, 200, "signed out");
}

void acknowledgeJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  std::optional<OperatorSession> session = requireOperator(context, request, response, false);
  if (!session) return;
  const auto [status, text] = remarkOn(context, request, *session, remark::acknowledged, "");
  if (status != 200) return answer(response, status, text);
  // requestedId can be dereferenced without a test, since a status of 200 means that remarkOn
  // parsed the same id.
  response.setContent(jsonText({{"incident", *requestedId(request)},
                                {"acknowledged", {{"by", session->user}, {"at", timeText(context.now())}}}}),
                      jsonType);
}

void noteJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  std::optional<OperatorSession> session = requireOperator(context, request, response, false);
  if (!session) return;
  // The whole body is the note, with no field around it, unlike the page's form, which sends it as
  // "text". The trimmed text is what is stored and what the answer repeats.
  const std::string text = trimmed(request.body);
  const auto [status, refusal] = remarkOn(context, request, *session, remark::note, text);
  if (status != 200) return answer(response, status, refusal);
  response.setContent(
      jsonText({{"incident", *requestedId(request)},
                {"note", {{"author", session->user}, {"at", timeText(context.now())}, {"text", text}}}}),
      jsonType);
}

void serveSilencesJSON(const RequestContext& context, const HttpRequest&, HttpResponse& response) {
  if (!context.actions) return answer(response, 404, "not found");
  Result<std::vector<Silence>> silences = context.actions->silences(context.now(), silencesListed);
  if (!silences) return answerReadFailed(response, silences.error());
  JSON list = JSON::array();
  for (const Silence& silence : *silences) list.push_back(silenceJSON(silence, context.now()));
  response.setContent(jsonText({{"silences", std::move(list)}}), jsonType);
}

void addSilenceJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  std::optional<OperatorSession> session = requireOperator(context, request, response, false);
  if (!session) return;
  // Parsing with exceptions off gives a discarded value for broken JSON. That isn't an object
  // either, so one check covers bad syntax as well as arrays and bare values.
  JSON body = JSON::parse(request.body, nullptr, false);
  if (!body.is_object()) return answer(response, 400, "the body is not a JSON object");
  // Each field a text or a number, or absent or null for "any".
  const auto text = [&body](const char* name) -> std::optional<std::string> {
    auto found = body.find(name);
    if (found == body.end() || found->is_null()) return std::string();
    if (found->is_string()) return found->get<std::string>();
    if (found->is_number_integer()) return std::to_string(found->get<int64_t>());
    return std::nullopt;
  };
  SilenceForm form;
  for (auto [name, value] : {std::pair{"exchange", &form.exchange},
                             {"asn", &form.asn},
                             {"mac", &form.mac},
                             {"label", &form.label},
                             {"start", &form.start},
                             {"end", &form.end},
                             {"reason", &form.reason}}) {
    std::optional<std::string> given = text(name);
    if (!given) return answer(response, 400, std::string(name) + " is neither a text nor a number");
    *value = std::move(*given);
  }
  Result<Silence> silence = silenceOf(form, session->user, context.now());
  if (!silence) return answer(response, 400, silence.error().message);
  Result<int64_t> added = context.actions->addSilence(*silence);
  if (!added) return answerReadFailed(response, added.error());
  // The number is known only once the silence is stored, and the answer needs it so that the
  // client can end the silence later.
  silence->id = *added;
  response.status = 201;
  response.setContent(jsonText(silenceJSON(*silence, context.now())), jsonType);
}

void endSilenceJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  std::optional<OperatorSession> session = requireOperator(context, request, response, false);
  if (!session) return;
  std::optional<int64_t> id = requestedId(request);
  if (!id) return answer(response, 400, "id is not a number");
  Result<bool> ended = context.actions->endSilence(*id, session->user, context.now());
  if (!ended) return answerReadFailed(response, ended.error());
  // False covers a silence that doesn't exist as well as one with nothing left to end, and the
  // text is worded to fit both.
  if (!*ended) return answer(response, 404, "no such silence still to end");
  answer(response, 200, "ended");
}

}  // namespace ixsentry::receiver
