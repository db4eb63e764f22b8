"""The manual pages: they render without a warning, and tessaro.conf(5) documents exactly the
sections and keys that the three configuration readers accept, each with its default.

The readers have no key table of their own: each compares the key with literals in one
dispatch function per section (sentrad: gpio_config_<section> in sentrad/config/; busvard:
config::apply; quarn: config::key). The keys are taken from those comparisons, so a key added
to a reader without its manual entry (or an entry for a key no reader knows) fails here.
"""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]
MAN = REPO / "man"
PAGES = ["sentrad.8", "busvard.8", "quarn.8", "sentractl.8", "tessaro.conf.5", "kvf_filter.3"]


# ---- the manual page's key entries -----------------------------------------------------------

def _key_pattern(tag: str) -> str:
    """The key of a .TP tag line as a pattern: bold text is literal, an italic part is a
    variable ("*"). "\\fBinput\\fIk\\fR" -> "input*", "\\fIword\\fR" -> "*"."""
    name = tag.split(" = ", 1)[0].strip()
    name = re.sub(r"\\fI.*?(?=\\f[BR]|$)", "*", name)
    return re.sub(r"\\f[BRIP]", "", name)


def documented_keys() -> dict[str, dict[str, str]]:
    """{section: {key pattern: the entry's tag line}} of tessaro.conf(5)."""
    lines = (MAN / "tessaro.conf.5").read_text().splitlines()
    sections: dict[str, dict[str, str]] = {}
    current = None
    for i, line in enumerate(lines):
        m = re.match(r'\.SS "\[(\w+)\]"$', line)
        if m:
            current = sections.setdefault(m.group(1), {})
        elif line.startswith(".SH") or (line.startswith(".SS") and not m):
            current = None
        elif line == ".TP" and current is not None:
            tag = lines[i + 1]
            key = _key_pattern(tag)
            assert key not in current, f"[{key}] documented twice"
            current[key] = tag
    return sections


# ---- the readers' keys -------------------------------------------------------------------------

def _functions(source: str) -> dict[str, str]:
    """Function name -> body of every function defined at the top level of a C++ file."""
    # Braces are counted in a copy without literals and comments (a usage text may hold one).
    masked = re.sub(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|//[^\n]*',
                    lambda m: " " * len(m.group(0)), source)
    found = {}
    for m in re.finditer(r"^\w[\w:<>&*, ]*?\b([\w:~]+)\(([^;{}]*?)\)\s*(?:const\s*)?\{", masked, re.M):
        depth, i = 1, m.end()
        while depth:
            depth += {"{": 1, "}": -1}.get(masked[i], 0)
            i += 1
        found[m.group(1).split("::")[-1]] = source[m.end():i - 1]
    return found


def _compared_keys(body: str) -> set[str]:
    exact = re.findall(r'strcmp\(key, "(\w+)"\)', body) + re.findall(r'key == "(\w+)"', body)
    prefixes = re.findall(r'strncmp\(key, "(\w+)", \d+\)', body)
    return set(exact) | {p + "*" for p in prefixes}


def sentrad_keys() -> dict[str, set[str]]:
    """{section: key patterns} of sentrad's reader; a section handler also owns the keys of the
    helper functions of its file that it calls with the key."""
    reader = (REPO / "sentrad/config/config_reader.cpp").read_text()
    order = re.search(r"sections\[\] = \{([^}]*)\}", reader).group(1)
    sections = re.findall(r'"(\w+)"', order)
    functions = {}
    for path in sorted((REPO / "sentrad/config").glob("config_*.cpp")):
        functions.update(_functions(path.read_text()))
    keys = {}
    for section in sections:
        body = functions[f"gpio_config_{section}"]
        found = _compared_keys(body)
        for name, helper in functions.items():
            if name != f"gpio_config_{section}" and re.search(rf"\b{name}\([^)]*\bkey\b", body):
                found |= _compared_keys(helper)
        keys[section] = found
    # [sms]: every key that is no setting is a command word (its key becomes the word).
    assert "action.word = key;" in functions["gpio_config_sms"]
    keys["sms"].add("*")
    return keys


def busvard_keys() -> dict[str, set[str]]:
    source = (REPO / "busvard/config.cpp").read_text()
    section = re.search(r'parse_section\("(\w+)"', source).group(1)
    body = _functions(source)["apply"]
    keys = _compared_keys(body)
    # "<protocol>_copier": the part after the first "_" must be "copier".
    assert '!= "copier"' in body
    keys.add("*_copier")
    return {section: keys}


def quarn_keys() -> dict[str, set[str]]:
    source = (REPO / "quarn/config.cpp").read_text()
    section = re.search(r'parse_section\("(\w+)"', source).group(1)
    return {section: _compared_keys(_functions(source)["key"])}


def reader_keys() -> dict[str, set[str]]:
    return {**sentrad_keys(), **busvard_keys(), **quarn_keys()}


# ---- tests -------------------------------------------------------------------------------------

def test_the_key_scanner_finds_known_keys():
    # The scanner itself: a few keys of each kind that must be found, so that a change of the
    # readers' coding style cannot make the comparison below pass on empty sets.
    keys = reader_keys()
    for section, key in [("watchdog", "start"), ("gpio", "input*"), ("gpio", "hysteresis*"),
                         ("switch", "ethled*"), ("ppp", "modem"), ("wan", "modem"),
                         ("gps", "tcp_target"), ("firewall", "nflog_script"), ("canbus", "nmea"),
                         ("quarn", "coordinates")]:
        assert key in keys[section], (section, key, keys[section])
    assert sum(len(k) for k in keys.values()) > 100


def test_every_section_and_key_of_the_readers_is_documented_and_nothing_else():
    documented = documented_keys()
    readers = reader_keys()
    assert list(documented) == list(readers), "sections in the manual (in reading order) and readers"
    problems = []
    for section, keys in readers.items():
        doc = set(documented[section])
        for key in sorted(keys - doc):
            problems.append(f"[{section}] {key}: accepted by the reader, missing in tessaro.conf(5)")
        for key in sorted(doc - keys):
            problems.append(f"[{section}] {key}: documented, but no reader accepts it")
    assert not problems, "\n".join(problems)


def test_every_documented_key_states_its_default():
    missing = [f"[{s}] {k}: {tag}" for s, keys in documented_keys().items()
               for k, tag in keys.items() if "default" not in tag]
    assert not missing, "\n".join(missing)


def test_every_key_of_the_sample_configuration_is_documented():
    # Keys of etc/tessaro.conf, set or commented out as "#key = value".
    documented = documented_keys()
    section, problems = None, []
    for line in (REPO / "etc/tessaro.conf").read_text().splitlines():
        m = re.match(r"\[(\w+)\]$", line.strip())
        if m:
            section = m.group(1)
            continue
        m = re.match(r"#?(\w+)\s*=", line)
        if not m or section is None:
            continue
        patterns = documented.get(section, {})
        if not any(re.fullmatch(p.replace("*", r"\w*"), m.group(1)) for p in patterns):
            problems.append(f"[{section}] {m.group(1)}")
    assert not problems, "sample keys missing in tessaro.conf(5): " + ", ".join(problems)


@pytest.mark.parametrize("page", PAGES)
def test_page_renders_without_warnings(page):
    path = MAN / page
    groff = subprocess.run(["groff", "-ww", "-z", "-man", str(path)], capture_output=True, text=True)
    assert groff.returncode == 0 and groff.stderr == "", groff.stderr
    env = dict(os.environ, MANWIDTH="80", LANG="C.UTF-8")
    man = subprocess.run(["man", "--warnings", "-l", str(path)], capture_output=True, text=True, env=env)
    assert man.returncode == 0 and man.stderr == "", man.stderr
    name = page.rsplit(".", 1)[0].upper()
    assert man.stdout.startswith(name), man.stdout[:200]


def test_installed_files_name_existing_pages():
    # Every page the install rules name exists, and every page here is installed.
    rules = (REPO / "dist/CMakeLists.txt").read_text()
    installed = set(re.findall(r"\$\{CMAKE_SOURCE_DIR\}/man/([\w.]+)", rules))
    assert installed == set(PAGES) == {p.name for p in MAN.iterdir()}
    assert shutil.which("man")
