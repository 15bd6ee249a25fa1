/*
 * Turns an operator's state and the stored silences into template values, and renders the sign-in
 * page and the silences page from them. Both page builders start with operatorValues, add their
 * own fields and hand the lot to render, which sets the title. A silence becomes a row through
 * silenceValues, which includes the matcher text of silenceMatches, and silencesPage then adds
 * what depends on the reader.
 */
#include "receiver/web/operator_view.h"

#include "receiver/core/text.h"
#include "receiver/web/html_view.h"
#include "receiver/web/page_rendering.h"

namespace ixsentry::receiver {

namespace {

// A missing text becomes false, which skips a {{#...}} section on it and shows an inverted one.
Data orFalse(const std::optional<std::string>& text) { return text ? Data(*text) : Data(false); }

}  // namespace

void operatorValues(Data& values, const OperatorPageState& state) {
  values["changesAllowed"] = Data(state.changesAllowed);
  values["user"] = orFalse(state.user);
  // Encoded so that a ? or & in the address stays part of one value when it is put into a link's
  // query.
  values["here"] = Data(urlEncode(state.here));
}

// Joins the matchers that are set, in a fixed order: exchange 3 with label OSPF gives "exchange
// LAN 3, label OSPF". With none set the silence is described as matching every incident.
std::string silenceMatches(const Silence& silence) {
  std::string text;
  const auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  if (silence.exchangeId) add("exchange LAN " + std::to_string(*silence.exchangeId));
  if (silence.asn) add("AS" + std::to_string(*silence.asn));
  if (silence.sourceMAC) add("MAC " + *silence.sourceMAC);
  if (silence.label) add("label " + *silence.label);
  return text.empty() ? "every incident" : text;
}

Data silenceValues(const Silence& silence, int64_t now) {
  Data item;
  item["id"] = number(silence.id);
  item["state"] = Data(silenceStateAt(silence, now));
  item["exchange"] = Data(silence.exchangeId ? std::to_string(*silence.exchangeId) : std::string());
  item["asn"] = Data(silence.asn ? "AS" + std::to_string(*silence.asn) : std::string());
  item["mac"] = Data(silence.sourceMAC.value_or(""));
  item["label"] = Data(silence.label.value_or(""));
  item["starts"] = timeValue(silence.starts, now);
  item["ends"] = timeValue(silence.ends, now);
  item["reason"] = Data(silence.reason);
  item["author"] = Data(silence.author);
  item["endedBy"] = orFalse(silence.endedBy);
  item["matches"] = Data(silenceMatches(silence));
  return item;
}

std::string signInPage(const OperatorPageState& state, const std::string& refused, const std::string& next) {
  Data values;
  operatorValues(values, state);
  values["refused"] = refused.empty() ? Data(false) : Data(refused);
  values["next"] = Data(next);
  return render(Page::SignIn, "Sign in", values);
}

std::string silencesPage(const std::vector<Silence>& silences, const OperatorPageState& state, const SilenceForm& form,
                         int64_t now) {
  Data values;
  operatorValues(values, state);
  values["exchange"] = Data(form.exchange);
  values["asn"] = Data(form.asn);
  values["mac"] = Data(form.mac);
  values["label"] = Data(form.label);
  values["start"] = Data(form.start);
  values["end"] = Data(form.end);
  values["reason"] = Data(form.reason);
  values["refused"] = form.refused.empty() ? Data(false) : Data(form.refused);
  values["anySilences"] = Data(!silences.empty());
  // rows refers to the list inside values, so the items land there directly. The room made for all
  // silences keeps the list from growing, and so from moving an item while it is being filled.
  Data& rows = values["silences"] = listWithRoom(silences.size());
  for (const Silence& silence : silences) {
    Data& item = appendObject(rows);
    // This replaces the whole appended item, so canEnd has to be set after it.
    item = Data(silenceValues(silence, now));
    // Needs a signed-in operator and an end strictly after now: a silence whose end equals now can
    // no longer be ended.
    item["canEnd"] = Data(state.user.has_value() && silence.ends > now);
  }
  return render(Page::Silences, "Silences", values);
}

}  // namespace ixsentry::receiver
