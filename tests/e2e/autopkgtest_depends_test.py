#!/usr/bin/env python3
"""Every command the package's autopkgtests run comes from a package their Depends
name, or from one every Debian system has (Essential), or from the package under test.
A testbed holds only those: a command that the test root here brings anyway (curl, for
one) passes the package test and fails on a testbed without it.

Offline: the commands are read from the test scripts, and each is looked up in this
machine's dpkg database. usage: autopkgtest_depends_test.py SOURCE_DIR"""

import os
import re
import shlex
import shutil
import subprocess
import sys

# The restriction isolation-container asks for a container booted with its init, which
# on Debian is systemd: its commands are there without a Depends.
RESTRICTIONS_BRING = {"isolation-container": {"systemd"}}

# What starts a command: after these tokens, the next word is one.
COMMAND_START = {"", "\n", ";", "&&", "||", "|", "(", "$(", "`", "!", "{", "then", "else",
                 "elif", "do", "if", "while", "until", "time", "exec", "command", "xargs"}
SHELL_WORDS = {"for", "in", "case", "esac", "fi", "done", "function", "select", "}", ")", "[[", "]]"}


def stanzas(text):
    """The deb822 paragraphs of a control file: field (lower case) -> value."""
    result = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, name = {}, None
        for line in block.splitlines():
            if line.startswith("#"):
                continue
            if line[:1] in (" ", "\t") and name:
                fields[name] += " " + line.strip()
            elif ":" in line:
                name, value = line.split(":", 1)
                name = name.strip().lower()
                fields[name] = value.strip()
        if fields:
            result.append(fields)
    return result


def package_names(depends, binaries):
    """The packages a Depends field names, alternatives included, '@' for the source's
    own binary packages."""
    names = set()
    for alternative in re.split(r"[,|]", depends):
        name = re.sub(r"[\s(\[<].*", "", alternative.strip())
        if name == "@":
            names |= binaries
        elif name:
            names.add(name.split(":")[0])
    return names


def commands(script):
    """The words in a command's place in a shell script, assignments skipped."""
    lexer = shlex.shlex(script.replace("$(", " $( "), posix=True, punctuation_chars=";&|()`!{}")
    lexer.whitespace = " \t"
    lexer.commenters = "#"
    lexer.wordchars += "$[]"
    found, previous = set(), ""
    for token in lexer:
        if previous in COMMAND_START and token not in SHELL_WORDS and token not in COMMAND_START:
            if not re.match(r"^\w+=", token) and re.match(r"^[\w.+-]+$", token):
                found.add(token)
            elif re.match(r"^\w+=", token):
                token = ""  # an assignment: the next word may be the command
        previous = "\n" if token == "\n" else token
    return found


def builtin(word):
    kind = subprocess.run(["bash", "-c", f"type -t {shlex.quote(word)}"], capture_output=True, text=True).stdout
    return kind.strip() in ("builtin", "keyword")


def owner(word):
    """The package that ships the command on this machine, or None."""
    path = shutil.which(word)
    if not path:
        return None
    candidates = [path, os.path.realpath(path)]
    for folder in ("/bin", "/usr/bin", "/sbin", "/usr/sbin"):
        candidates.append(os.path.join(folder, word))
    for candidate in candidates:
        out = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if out.returncode == 0:
            return out.stdout.split(":")[0].split(",")[0].strip()
    return None


def essential(package):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Essential}", package], capture_output=True, text=True)
    return out.stdout.strip() == "yes"


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    with open(os.path.join(source, "debian", "control")) as f:
        binaries = {s["package"] for s in stanzas(f.read()) if "package" in s}
    with open(os.path.join(source, "debian", "tests", "control")) as f:
        tests = stanzas(f.read())
    failures, checked = [], 0
    for test in tests:
        depends = package_names(test.get("depends", "@"), binaries)
        brought = set().union(*(RESTRICTIONS_BRING.get(r.strip(), set())
                                for r in test.get("restrictions", "").replace(",", " ").split()))
        scripts = test.get("tests", "").split()
        if "test-command" in test:
            scripts_text = {"Test-Command": test["test-command"]}
        else:
            scripts_text = {}
            for name in scripts:
                with open(os.path.join(source, "debian", "tests", name)) as f:
                    scripts_text[name] = f.read()
        for name, text in scripts_text.items():
            for word in sorted(commands(text)):
                if builtin(word) or word in binaries:
                    continue
                package = owner(word)
                checked += 1
                if package is None:
                    failures.append(f"{name}: {word}: no package on this machine ships it, so its Depends cannot be checked")
                elif package not in depends | binaries | brought and not essential(package):
                    failures.append(f"{name}: {word} comes from {package}, which the test's Depends do not name")
                else:
                    print(f"ok: {name}: {word} ({package})")
    for failure in failures:
        print("FAIL: " + failure)
    if checked == 0:
        print("FAIL: no command found in the autopkgtests")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
