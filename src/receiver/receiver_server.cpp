#include "receiver/receiver_server.h"

#include <strings.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "common/log.h"

#include "receiver/core/answers.h"
#include "receiver/core/text.h"
#include "receiver/ingest/ingest_handlers.h"
#include "receiver/ingest/neighbour_handler.h"
#include "receiver/ingest/quarantine_handler.h"
#include "receiver/web/address_pages.h"
#include "receiver/web/api_handlers.h"
#include "receiver/web/incident_handlers.h"
#include "receiver/web/metrics_handler.h"
#include "receiver/web/operator_handlers.h"
#include "receiver/web/page_handlers.h"
#include "receiver/web/quarantine_page.h"

namespace ixsentry::receiver {

namespace {

// The address part of a peer: an IPv6 link-local peer comes with the
// interface it was reached on ("fe80::1%eth0"), which the allow-list does
// not name.
std::string withoutZone(const std::string& peer) {
  const size_t percent = peer.find('%');
  return percent == std::string::npos ? peer : peer.substr(0, percent);
}

// The host of a Host header or an origin's authority: "name", "name:port",
// "[v6]:port".
std::string hostPart(std::string_view authority) {
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    return std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  const size_t colon = authority.find(':');
  return std::string(authority.substr(0, colon));
}

// The host of an origin ("http://name:port"); empty for an opaque one
// ("null").
std::string originHost(std::string_view origin) {
  const size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  return hostPart(origin.substr(scheme + 3));
}

bool sameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// What a peer outside the allow-list may ask for with an evidence token: the
// parameter naming the incident, and every parameter the request may have.
// The page's style sheet and script are the page's own and name nothing.
struct EvidenceRoute {
  std::string_view path;
  std::string_view incidentParam;
  std::vector<std::string_view> params;
};

const std::vector<EvidenceRoute> evidenceRoutes = {
    {"/incident", "id", {"id", "token"}},
    {"/api/pcap", "incident", {"incident", "mac", "limit", "token"}},
    {"/view.css", "", {}},
    {"/view.js", "", {}},
};

const std::vector<std::pair<std::string, std::string>> pageHeaders = {
    // The pages load nothing but our own script and style sheet, and may
    // not be framed by other sites.
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; form-action 'self'; frame-ancestors 'none'; "
     "base-uri 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
};

// The read cache's clock: monotonic, so that a page's staleness is bounded
// whatever the clock the pages' windows use.
int64_t secondsSinceBoot() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ReceiverServer::ReceiverServer(Store& store, ServerSettings settings)
    : settings_(std::move(settings)),
      parseGate_(settings_.parsers, settings_.parseQueue),
      reads_(store, store, secondsSinceBoot, ReadCache::Limits{.seconds = settings_.readCacheSeconds}),
      pageTurns_(std::clamp<ptrdiff_t>(std::thread::hardware_concurrency(), 2, mostPagesAtOnce)),
      context_{settings_.batches ? *settings_.batches : store,
               reads_,
               store,
               store,
               metrics_,
               settings_.members,
               nullptr,
               settings_.keepDays,
               settings_.evidence,
               &parseGate_},
      http_(
          [this] {
            HttpServerSettings http = settings_.http;
            http.maxBodyBytes = settings_.maxBodyBytes;
            http.defaultHeaders = pageHeaders;
            return http;
          }(),
          HttpHooks{
              // With evidence links a peer outside the allow-list may come
              // in for what a token opens, which only its request can tell.
              .admit = [this](const std::string& peer) { return settings_.evidence || allowed(peer); },
              .limited = [this](const std::string& peer) { return !allowed(peer); },
              .screen = [this](const HttpRequest& request,
                               HttpResponse& response) { return screen(request, response); },
              .handle = [this](HttpRequest& request, HttpResponse& response) { dispatch(request, response); },
              .refused = [this](const char* code) { metrics_.rejected(code); },
          }) {
  if (!settings_.now) settings_.now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  context_.now = settings_.now;
  context_.actions = &reads_;
  context_.operators = settings_.operators;
  context_.neighbourStore = &store;
  context_.neighbourSettings = &settings_.neighbourJudgement;

  using Serve = void (*)(const RequestContext&, const HttpRequest&, HttpResponse&);
  // Some upload endpoints use the request's body up (receiveKnownBadBatch).
  const auto ingest = [this](auto serve) { return std::bind_front(serve, std::cref(context_)); };
  const auto web = [this](Serve serve) {
    return [this, serve](const HttpRequest& request, HttpResponse& response) {
      pageTurns_.acquire();
      struct Turn {
        std::counting_semaphore<mostPagesAtOnce>& turns;
        ~Turn() { turns.release(); }
      } turn{pageTurns_};
      serve(context_, request, response);
    };
  };
  routes_ = {
      {"/strayframes", {"POST", ingest(receiveKnownBadBatch)}},
      {"/strayframes-unknown", {"POST", ingest(receiveUnknownSamples)}},
      {"/quarantine-runs", {"POST", ingest(receiveQuarantineRun)}},
      {"/neighbours", {"POST", ingest(receiveNeighbours)}},
      {"/metrics", {"GET", web(serveMetrics)}},
      {"/api/offenders", {"GET", web(serveOffendersJSON)}},
      {"/api/frames", {"GET", web(serveFramesJSON)}},
      {"/api/frame", {"GET", web(serveFrameJSON)}},
      {"/api/pcap", {"GET", web(servePcapDownload)}},
      {"/", {"GET", web(serveOverviewPage)}},
      {"/member", {"GET", web(serveMemberPage)}},
      {"/mac", {"GET", web(serveMACPage)}},
      {"/frame", {"GET", web(serveFramePage)}},
      {"/quarantine", {"GET", web(serveQuarantinePage)}},
      {"/incidents", {"GET", web(serveIncidentsPage)}},
      {"/incident", {"GET", web(serveIncidentPage)}},
      {"/api/incidents", {"GET", web(serveIncidentsJSON)}},
      {"/api/incident", {"GET", web(serveIncidentJSON)}},
      {"/api/history", {"GET", web(serveHistoryJSON)}},
      // What operators do: sign in and out, acknowledge, note, silence.
      {"/signin", {"GET", web(serveSignInPage)}},
      {"/signin", {"POST", web(signInFromPage), true}},
      {"/signout", {"POST", web(signOutFromPage), true}},
      {"/incident/ack", {"POST", web(acknowledgeFromPage), true}},
      {"/incident/note", {"POST", web(noteFromPage), true}},
      {"/silences", {"GET", web(serveSilencesPage)}},
      {"/silences", {"POST", web(addSilenceFromPage), true}},
      {"/silences/end", {"POST", web(endSilenceFromPage), true}},
      {"/api/session", {"POST", web(signInJSON), true}},
      {"/api/session", {"DELETE", web(signOutJSON), true}},
      {"/api/incident/ack", {"POST", web(acknowledgeJSON), true}},
      {"/api/incident/note", {"POST", web(noteJSON), true}},
      {"/api/silences", {"GET", web(serveSilencesJSON)}},
      {"/api/silences", {"POST", web(addSilenceJSON), true}},
      {"/api/silences", {"DELETE", web(endSilenceJSON), true}},
      {"/addresses", {"GET", web(serveAddressesPage)}},
      {"/api/addresses", {"GET", web(serveAddressesJSON)}},
      {"/dead-addresses", {"GET", web(serveDeadAddressesPage)}},
      {"/api/dead-addresses", {"GET", web(serveDeadAddressesJSON)}},
      {"/view.js", {"GET", serveViewScript}},
      {"/view.css", {"GET", serveViewStyle}},
  };
  storedTotalsCounter_.start(Metrics::storedTotalsAge,
                             [this] { metrics_.countStoreFigures([this] { return countStoreFigures(context_); }); });
}

ReceiverServer::~ReceiverServer() { stop(); }

bool ReceiverServer::allowed(const std::string& peer) const {
  std::optional<IPAddress> address = IPAddress::parse(withoutZone(peer));
  if (!address) return false;
  for (const IPPrefix& prefix : settings_.allowFrom) {
    if (prefix.contains(*address)) return true;
  }
  return false;
}

Result<int> ReceiverServer::bind(const std::string& host, int port) {
  Result<int> bound = http_.bind(host, port);
  if (bound) listenHost_ = host;
  return bound;
}

Result<void> ReceiverServer::serve() {
  std::unique_lock<std::mutex> lock(servingMutex_);
  if (stopRequested_) return {};
  if (Result<void> started = http_.start(); !started) return started;
  serving_ = true;
  servingChanged_.notify_all();
  servingChanged_.wait(lock, [this] { return stopRequested_; });
  http_.stop();
  serving_ = false;
  return {};
}

void ReceiverServer::stop() {
  std::lock_guard<std::mutex> lock(servingMutex_);
  stopRequested_ = true;
  servingChanged_.notify_all();
}

void ReceiverServer::waitUntilReady() {
  std::unique_lock<std::mutex> lock(servingMutex_);
  servingChanged_.wait(lock, [this] { return serving_ || stopRequested_; });
}

bool ReceiverServer::ownHost(const std::string& host) const {
  const std::string name = hostPart(host);
  if (sameName(name, "localhost") || sameName(name, listenHost_)) return true;
  for (const std::string& known : settings_.hostNames) {
    if (sameName(name, known)) return true;
  }
  // Listening on every address, the receiver is reached by any of the
  // host's addresses. An address names no domain, so a page from another
  // site cannot point a name of its own at it.
  const bool everyAddress = listenHost_ == "0.0.0.0" || listenHost_ == "::";
  return everyAddress && IPAddress::parse(name).has_value();
}

bool ReceiverServer::openedByEvidenceToken(const HttpRequest& request) const {
  if (!settings_.evidence) return false;
  if (request.method != "GET" && request.method != "HEAD") return false;
  const auto route = std::ranges::find(evidenceRoutes, request.path, &EvidenceRoute::path);
  if (route == evidenceRoutes.end()) return false;
  for (const auto& [name, value] : request.params) {
    // Each at most once: a handler reads the first of a repeated name, which
    // need not be the one the token was checked against.
    if (std::ranges::find(route->params, name) == route->params.end() || request.params.count(name) != 1) return false;
  }
  if (route->incidentParam.empty()) return true;
  const std::string incidentParam(route->incidentParam);
  if (!request.hasParam(incidentParam) || !request.hasParam("token")) return false;
  std::optional<int64_t> incident = integerText(request.paramValue(incidentParam));
  return incident && settings_.evidence->opens(request.paramValue("token"), *incident, settings_.now());
}

bool ReceiverServer::screen(const HttpRequest& request, HttpResponse& response) {
  // A peer outside the allow-list gets one short answer for everything but
  // what a valid token opens, whatever it asked: it learns neither which
  // routes or incidents there are nor why its token failed. The token is
  // checked before anything else and with no database read, so a refusal
  // costs little; the connection is closed after it, the body never read.
  if (!allowed(request.remoteAddress) && !openedByEvidenceToken(request)) {
    metrics_.rejected("forbidden");
    answer(response, 403, "forbidden");
    response.setHeader("Connection", "close");
    return true;
  }
  // Before anything is read of the body: whether the body would be inflated
  // (a small compressed body could grow past any cap).
  if (request.hasHeader("Content-Encoding") && request.headerValue("Content-Encoding") != "identity") {
    metrics_.rejected("unsupported-encoding");
    answer(response, 415, "compressed request bodies are not accepted");
    return true;
  }
  const Route* route = routeOf(request, response);
  if (!route) return true;
  if (route->method != "GET") {
    // A page of another site may post a form here from a browser on an
    // allowed host; a daemon never names an origin.
    const std::string fetchSite = request.headerValue("Sec-Fetch-Site");
    // The pages send no referrer, so a browser posts their forms with the
    // opaque origin "null"; it then tells that the form is our own only
    // by Sec-Fetch-Site, which an operator's change must have.
    const bool ownForm = route->operatorChange && request.headerValue("Origin") == "null" && fetchSite == "same-origin";
    const bool crossSite =
        fetchSite == "cross-site" || fetchSite == "same-site" ||
        (request.hasHeader("Origin") && !ownForm && !ownHost(originHost(request.headerValue("Origin"))));
    if (crossSite) {
      metrics_.rejected("cross-site");
      answer(response, 403, "posts from web pages of other sites are refused");
      return true;
    }
    // Daemons may name the receiver by any DNS name, so their posts are not
    // checked by Host; an operator's change comes from a browser or a
    // script, and is checked as a page is.
    if (!route->operatorChange) return false;
  }
  // Reads under a name that is not the receiver's own are what a page of
  // another site gets after pointing its own name at this address.
  if (request.hasHeader("Host") && !ownHost(request.headerValue("Host"))) {
    metrics_.rejected("unknown-host");
    answer(response, 421, "this receiver does not answer to that host name; add it with --host NAME");
    return true;
  }
  return false;
}

const ReceiverServer::Route* ReceiverServer::routeOf(const HttpRequest& request, HttpResponse& response) const {
  const auto [first, last] = routes_.equal_range(request.path);
  if (first == last) {
    answer(response, 404, "not found");
    return nullptr;
  }
  std::string allow;
  for (auto found = first; found != last; ++found) {
    const Route& route = found->second;
    const bool head = request.method == "HEAD" && route.method == "GET";
    if (request.method == route.method || head) return &route;
    allow += (allow.empty() ? "" : ", ") + (route.method == "GET" ? std::string("GET, HEAD") : route.method);
  }
  response.setHeader("Allow", allow);
  answer(response, 405, "method not allowed");
  return nullptr;
}

void ReceiverServer::dispatch(HttpRequest& request, HttpResponse& response) const {
  if (const Route* route = routeOf(request, response)) route->handle(request, response);
}

}  // namespace ixsentry::receiver
