#include "receiver/web/page_rendering.h"

#include <array>
#include <cstdlib>
#include <map>
#include <memory>

#include "common/log.h"
#include "receiver/web/display_text.h"
#include "receiver/web/web_files.h"

namespace ixsentry::receiver {

namespace {

using Template = kainjow::mustache::mustache;

// The page templates are compiled into the program and every page is
// rendered by the tests, so a template that is missing or does not parse is
// a mistake in this build, not something a request or the configuration can
// cause: the receiver says which and ends at once rather than answering with
// a broken page.
[[noreturn]] void brokenTemplate(const std::string& why) {
  logf("Page template broken: %v", why);
  std::abort();
}

std::string_view templateNamed(std::string_view name) {
  static const std::map<std::string_view, std::string_view> templates = {
      {"layout", web_files::layoutTemplate},
      {"window_form", web_files::windowFormTemplate},
      {"member_cells", web_files::memberCellsTemplate},
      {"mac_cell", web_files::macCellTemplate},
      {"offender_tables", web_files::offenderTablesTemplate},
      {"overview", web_files::overviewTemplate},
      {"member", web_files::memberTemplate},
      {"mac", web_files::macTemplate},
      {"frame", web_files::frameTemplate},
      {"message", web_files::messageTemplate},
      {"incidents", web_files::incidentsTemplate},
      {"incident", web_files::incidentTemplate},
      {"bar_chart", web_files::barChartTemplate},
      {"exchange_cell", web_files::exchangeCellTemplate},
      {"signin", web_files::signInTemplate},
      {"silences", web_files::silencesTemplate},
      {"operator_bar", web_files::operatorBarTemplate},
      {"incident_actions", web_files::incidentActionsTemplate},
      {"front_page", web_files::frontPageTemplate},
      {"addresses", web_files::addressesTemplate},
      {"dead_addresses", web_files::deadAddressesTemplate},
      {"address_table", web_files::addressTableTemplate},
      {"time", web_files::timeTemplate},
      {"stacked_chart", web_files::stackedChartTemplate},
  };
  auto found = templates.find(name);
  if (found == templates.end()) brokenTemplate("no page template named " + std::string(name));
  return found->second;
}

// Puts every {{>name}} in place before the template is parsed, so a partial
// used in a table row is parsed once rather than once per row. {{>content}}
// in the layout stands for the page's own template. A partial file's final
// line end is dropped: its tag stands where it was written.
std::string withPartials(std::string text, std::string_view content) {
  // The content first: the names of partials are never a template's text.
  if (const size_t at = text.find("{{>content}}"); at != std::string::npos) {
    if (content.ends_with('\n')) content.remove_suffix(1);
    text.replace(at, 12, content);
  }
  for (int expanded = 0;; ++expanded) {
    const size_t at = text.find("{{>");
    if (at == std::string::npos) return text;
    const size_t end = text.find("}}", at);
    if (end == std::string::npos || expanded > 100) brokenTemplate("unusable partial in a page template");
    const std::string name = text.substr(at + 3, end - at - 3);
    std::string_view partial = templateNamed(name);
    if (partial.ends_with('\n')) partial.remove_suffix(1);
    text.replace(at, end + 2 - at, partial);
  }
}

std::unique_ptr<Template> compile(Page page) {
  static constexpr std::array<std::string_view, pageCount> contents = {
      "overview", "member", "mac",      "frame",     "message",       "incidents",
      "incident", "signin", "silences", "addresses", "dead_addresses"};
  auto compiled = std::make_unique<Template>(
      withPartials(std::string(templateNamed("layout")), templateNamed(contents[static_cast<size_t>(page)])));
  if (!compiled->is_valid()) brokenTemplate(compiled->error_message());
  compiled->set_custom_escape([](const std::string& text) { return htmlEscape(text); });
  return compiled;
}

}  // namespace

// Each server thread parses the templates once and keeps them: a parsed
// template is reused by every page it renders, never shared between threads.
std::string render(Page page, const std::string& title, Data& values) {
  thread_local std::array<std::unique_ptr<Template>, pageCount> compiled;
  std::unique_ptr<Template>& view = compiled[static_cast<size_t>(page)];
  if (!view) view = compile(page);
  values["title"] = Data(title);
  std::string out;
  view->render(values, [&out](const std::string& piece) { out += piece; });
  if (!view->is_valid()) brokenTemplate(view->error_message());
  return out;
}

Data number(int64_t value) { return Data(std::to_string(value)); }

Data timeValue(int64_t at, int64_t now, uint32_t nanoseconds) {
  Data value;
  value["time"] = Data(timeText(at, nanoseconds));
  value["age"] = Data(ageText(now, at));
  return value;
}

Data timeValue(const std::optional<int64_t>& at, int64_t now) { return at ? timeValue(*at, now) : Data(false); }

std::string renderInLayout(std::string_view content, Data& values) {
  Template view(withPartials(std::string(templateNamed("layout")), content));
  if (!view.is_valid()) brokenTemplate(view.error_message());
  view.set_custom_escape([](const std::string& text) { return htmlEscape(text); });
  std::string out;
  view.render(values, [&out](const std::string& piece) { out += piece; });
  if (!view.is_valid()) brokenTemplate(view.error_message());
  return out;
}

Data listWithRoom(size_t count) {
  Data list(Data::type::list);
  const_cast<kainjow::mustache::list&>(list.list_value()).reserve(count);
  return list;
}

Data& appendObject(Data& list) {
  list.push_back(Data());
  return const_cast<Data&>(list.list_value().back());
}

// The query that keeps a page's time window and exchange in a link.
std::string windowQuery(const Window& window) {
  std::string query = "from=" + urlEncode(timeText(window.from)) + "&to=" + urlEncode(timeText(window.to));
  if (window.exchangeId) query += "&exchange=" + std::to_string(*window.exchangeId);
  return query;
}

// The member the export gives the MAC, for {{#member}}; false for none.
Data memberValue(const MemberLookup* members, int64_t exchange, const std::string& mac) {
  std::optional<MemberInfo> info = memberOf(members, exchange, mac);
  if (!info) return Data(false);
  Data member;
  member["asn"] = number(info->asn);
  member["name"] = Data(info->name);
  return member;
}

Data exchangeValue(const MemberLookup* members, int64_t exchangeId) {
  Data exchange;
  exchange["id"] = number(exchangeId);
  std::optional<std::string> name = members ? members->exchangeName(exchangeId) : std::nullopt;
  exchange["name"] = name ? Data(*name) : Data(false);
  exchange["offLAN"] = Data(exchangeId == 0);
  return exchange;
}

}  // namespace ixsentry::receiver
