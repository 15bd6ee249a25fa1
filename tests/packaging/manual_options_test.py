#!/usr/bin/env python3
"""Each program's --help and its manual page name the same options, and the
packaged unit's defaults file shows an example of every one.

    manual_options_test.py PROGRAM PAGE.scd [DEFAULTS] [PROGRAM PAGE.scd [DEFAULTS] ...]

DEFAULTS is `-` for a program without a packaged unit. The options of the
help text are every option-like word in it (the daemon's `-interfaces` as well
as the receiver's `--listen`, and options named inside descriptions, which
are options too); those of a manual page are the terms of its OPTIONS
section (`*--listen* _ADDR:PORT_`), so that the page's prose may name
options freely. An option added to one and not the other fails here.
"""

import re
import subprocess
import sys

# An option word: one or two dashes and a name, standing after a blank, an
# opening bracket or parenthesis, a comma or a bar (never inside a word, so
# "non-unicast" or "1h30m" are not options).
HELP_OPTION = re.compile(r"(?:^|(?<=[\s\[(,|]))(--?[A-Za-z](?:[A-Za-z0-9.-]*[A-Za-z0-9])?)")
PAGE_TERM_OPTION = re.compile(r"\*(--?[A-Za-z][A-Za-z0-9.-]*)\*")


def help_options(program):
    """The options the usage text of `program -h` names. The daemon prints
    its usage on standard error, the others on standard output; all end
    with status 0."""
    run = subprocess.run([program, "-h"], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    if run.returncode != 0:
        raise AssertionError("%s -h ended with status %d: %s" % (program, run.returncode, run.stderr.strip()))
    text = run.stdout + run.stderr
    return set(HELP_OPTION.findall(text)), text


def page_options(page):
    """The options that are terms of the page's OPTIONS section: lines that
    begin with a bold option, such as `*-h*, *--help*`."""
    options = set()
    in_options = False
    with open(page, encoding="utf-8") as f:
        for line in f:
            if line.startswith("# "):
                in_options = line.strip() == "# OPTIONS"
                continue
            if in_options and line.startswith("*-"):
                options.update(PAGE_TERM_OPTION.findall(line))
    if not options:
        raise AssertionError("%s has no option terms in an OPTIONS section" % page)
    return options


def defaults_options(path):
    """Every option-like word of a defaults file's comments and values."""
    with open(path, encoding="utf-8") as f:
        return set(HELP_OPTION.findall(f.read()))


def check(program, page, defaults):
    failures = []
    in_help, help_text = help_options(program)
    if len(in_help) < 3:
        failures.append("%s: the usage names only %s:\n%s" % (program, sorted(in_help), help_text))
        return failures
    in_page = page_options(page)
    for option in sorted(in_help - in_page):
        failures.append("%s: %s is in the usage but not among the options of %s" % (program, option, page))
    for option in sorted(in_page - in_help):
        failures.append("%s: %s is an option of %s but not in the usage" % (program, option, page))
    if defaults != "-":
        # The help option is no setting for a unit to take.
        wanted = {o for o in in_help if o not in ("-h", "--help", "-help")}
        for option in sorted(wanted - defaults_options(defaults)):
            failures.append("%s: %s has no example in %s" % (program, option, defaults))
    return failures


def main(arguments):
    if len(arguments) == 0 or len(arguments) % 3 != 0:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    failures = []
    for i in range(0, len(arguments), 3):
        failures += check(*arguments[i:i + 3])
    for failure in failures:
        print(failure)
    print("%d programs checked, %d mismatches" % (len(arguments) // 3, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
