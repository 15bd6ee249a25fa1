#include "daemon/options.h"

#include <cstdio>
#include <cstdlib>

#include "common/url_redaction.h"

namespace ixsentry {

namespace {

constexpr std::string_view fallbackProgramName = "ixsentry";

struct OptionDefinition {
  std::string_view name;
  std::string_view helpText;
  std::string CommandLineOptions::*value;
};

// Kept in alphabetical order: the usage text lists them in this order.
constexpr OptionDefinition optionDefinitions[] = {
    {"http.endpoint", "where to send resutls", &CommandLineOptions::targetSubmissionEndpoint},
    {"http.endpoint-unknown", "where to send unknown pcaps", &CommandLineOptions::targetUnkSubmissionEndpoint},
    {"interfaces", "What interfaces to spawm tcpdump on", &CommandLineOptions::targetInterfaces},
};

const OptionDefinition* findOption(std::string_view name) {
  for (const OptionDefinition& definition : optionDefinitions) {
    if (definition.name == name) return &definition;
  }
  return nullptr;
}

// Control characters written as escapes, so an odd option name or interface
// name cannot break a message or the usage text over several lines.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\x";
          out += hexDigits[byte >> 4];
          out += hexDigits[byte & 0x0f];
        } else {
          out += c;
        }
    }
  }
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    appendEscaped(out, std::string_view(&c, 1));
  }
  out += '"';
  return out;
}

std::string programNameOf(std::span<const std::string_view> args) {
  if (args.empty()) return std::string(fallbackProgramName);
  std::string_view path = args[0];
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty()) return std::string(fallbackProgramName);
  std::string out;
  appendEscaped(out, name);
  return out;
}

OptionParseResult helpResult(const std::string& programName, std::string_view autoDetectedInterfaces) {
  OptionParseResult result;
  result.outcome = OptionOutcome::help;
  result.text = usageText(programName, autoDetectedInterfaces);
  result.exitStatus = 0;
  return result;
}

OptionParseResult errorResult(std::string_view message, std::string_view offendingText,
                              const std::string& programName, std::string_view autoDetectedInterfaces) {
  OptionParseResult result;
  result.outcome = OptionOutcome::error;
  result.text = std::string(message);
  appendEscaped(result.text, offendingText);
  result.text += '\n';
  result.text += usageText(programName, autoDetectedInterfaces);
  result.exitStatus = 2;
  return result;
}

}  // namespace

std::string usageText(std::string_view programName, std::string_view autoDetectedInterfaces) {
  CommandLineOptions defaults;
  defaults.targetInterfaces = std::string(autoDetectedInterfaces);
  defaults.targetSubmissionEndpoint = redactedURL(defaultSubmissionEndpoint);
  defaults.targetUnkSubmissionEndpoint = redactedURL(defaultUnkSubmissionEndpoint);

  std::string out = "Usage of ";
  out += programName;
  out += ":\n";
  for (const OptionDefinition& definition : optionDefinitions) {
    out += "  -";
    out += definition.name;
    out += " string\n    \t";
    out += definition.helpText;
    const std::string& defaultValue = defaults.*definition.value;
    if (!defaultValue.empty()) {
      out += " (default ";
      out += quoted(defaultValue);
      out += ')';
    }
    out += '\n';
  }
  return out;
}

OptionParseResult parseCommandLine(std::span<const std::string_view> args,
                                   std::string_view autoDetectedInterfaces) {
  const std::string programName = programNameOf(args);
  OptionParseResult result;
  result.options.targetInterfaces = std::string(autoDetectedInterfaces);
  result.options.targetSubmissionEndpoint = std::string(defaultSubmissionEndpoint);
  result.options.targetUnkSubmissionEndpoint = std::string(defaultUnkSubmissionEndpoint);

  size_t next = 1;
  while (next < args.size()) {
    std::string_view argument = args[next];
    // A lone "-", an empty argument or anything without a leading dash is the
    // first non-option: it and everything after it are not ours.
    if (argument.size() < 2 || argument[0] != '-') break;
    size_t dashes = 1;
    if (argument[1] == '-') {
      dashes = 2;
      if (argument.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = argument.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return errorResult("bad flag syntax: ", argument, programName, autoDetectedInterfaces);
    }
    ++next;

    bool hasValue = false;
    std::string_view value;
    if (size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      hasValue = true;
    }

    const OptionDefinition* definition = findOption(name);
    if (definition == nullptr) {
      if (name == "help" || name == "h") return helpResult(programName, autoDetectedInterfaces);
      std::string shown = "-";
      shown += name;
      return errorResult("flag provided but not defined: ", shown, programName, autoDetectedInterfaces);
    }
    if (!hasValue) {
      if (next >= args.size()) {
        std::string shown = "-";
        shown += name;
        return errorResult("flag needs an argument: ", shown, programName, autoDetectedInterfaces);
      }
      // The next argument is the value even when it begins with a dash.
      value = args[next++];
    }
    result.options.*definition->value = std::string(value);
  }
  return result;
}

std::vector<std::string> splitInterfaceList(std::string_view list) {
  std::vector<std::string> names;
  size_t from = 0;
  while (true) {
    size_t comma = list.find(',', from);
    if (comma == std::string_view::npos) {
      names.emplace_back(list.substr(from));
      return names;
    }
    names.emplace_back(list.substr(from, comma - from));
    from = comma + 1;
  }
}

CommandLineOptions parseCommandLineOrExit(int argc, char** argv, std::string_view autoDetectedInterfaces) {
  std::vector<std::string_view> args;
  args.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] == nullptr ? "" : argv[i]);

  OptionParseResult result = parseCommandLine(args, autoDetectedInterfaces);
  if (result.outcome == OptionOutcome::parsed) return std::move(result.options);
  std::fwrite(result.text.data(), 1, result.text.size(), stderr);
  std::fflush(stderr);
  std::exit(result.exitStatus);
}

}  // namespace ixsentry
