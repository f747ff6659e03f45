#!/usr/bin/env python3
"""Every name that README.md and ARCHITECTURE.md set in backticks exists, so that the
documents cannot go on naming a file, function or option after the code has moved on.

Each code span is read as one kind of text, and each kind is checked against the tree:

  repository path    Units/list/File.h, tests/<module>/, fuzz/NAME/NAME_fuzz.cpp: exists
                     (a path without its extension names a module: .h, .cpp, .py, .php)
  repository file    MainWnd.h: a file of that name lies somewhere in the tree
  build output       build/bin/NAME: a program the CMake files build; a build folder
                     (build-asan/) is named by the script or CMake file that makes it
  identifier         TDownloaderThread, platform::Md5::Restore, RunResult<T>, EBUSY: a word
                     of the sources; the parts of a qualified name all in one file
  name               publish, update_list, usize: a target, test, label or fuzz target of
                     the CMake files, else a word of the sources (an attribute, a key)
  command            publish --sign KEYFILE, ./scripts/fuzz png_pack: the program is ours (a
                     target or a file of the tree) and its sources read every option; or an
                     outside program the scripts and tests run (ctest's -L needs a label)
  option             --no-wait, -DLAUNCHER_WERROR=ON, -Wrestrict: read by a program, declared
                     with option() or set by the CMake files
  installation file  files.xml, .resume\\KEY.record, OUT_DIR/.publish.lock: the programs or
                     scripts write or read it: each piece between placeholders is in them
  header, element    Cache-Control: no-cache, <files removed-sha256="...">: the names occur
  text               a message: it occurs in the sources as written, each placeholder
                     (PATH, <name>, ...) standing for anything on the same line

"The sources" are the tree's text files less the two documents, this file and the fuzz
corpora. A span that nothing in the tree confirms fails, named with its document's line.

ARCHITECTURE.md is held to two more promises: its library table lists every library and
program of platform/, Units/, window/, controls/ and tools/ with the links the CMake files
give it, and no sentence of it runs over 40 words, so that it stays a map to read in
minutes.

    doc_names_test.py [--root REPOSITORY]   (default: the repository this file lies in)
"""

import argparse
import os
import re
import sys
import unittest
from dataclasses import dataclass

DOCUMENTS = ("README.md", "ARCHITECTURE.md")

# Texts that are right but that nothing in the tree can confirm, each with its reason.
# Keep this short: a name of our own belongs in the sources, not here.
NOT_IN_THE_TREE = {
    # Defaults of nginx and PHP that the README measures the launcher's requests against.
    "client_max_body_size 1m",
    "post_max_size = 8M",
    "upload_max_filesize",
    "max_input_vars",
    # One of CMake's standard build types, which the project never names itself.
    "Debug",
    # A reserved Windows name: tools/publish/WindowsNames.cpp builds COM1 to COM9 from
    # "COM" and a digit.
    "COM1",
    # The standard error display's line: the design's caption (the application's name),
    # then the message, as platform/Desktop.cpp writes every box.
    "Brindlemoor: MESSAGE",
}

# Options that belong to a library our programs link, not to our code.
LIBRARY_OPTIONS = (
    r"--gtest_\w+",  # GoogleTest's, in every test program
    r"-platform",    # Qt's, in every program with a QApplication
)

# Folders that are not sources: version control, build trees (also any folder that holds a
# CMakeCache.txt); fuzz corpora exist but are not read.
SKIPPED_FOLDERS = {".git", "__pycache__"}
UNREAD_FOLDERS = {"corpus"}
MODULE_SUFFIXES = (".h", ".cpp", ".py", ".php")
LARGEST_SOURCE = 4 << 20
# Where the outside programs that a document names are run.
RUNNERS = ("scripts/", "tests/", "bench/", ".ci/")


# --- Reading the documents --------------------------------------------------------------

@dataclass(frozen=True)
class Span:
    line: int
    text: str


def code_spans(markdown):
    """The inline code spans of a Markdown text, with the line each starts on. Fenced and
    indented code blocks are left out; a span may run over line breaks within a paragraph
    (they read as spaces), and a span opened with N backticks ends at the next N."""
    kept = []
    fence = None
    in_indented_block = False
    previous_blank = True
    for line in markdown.split("\n"):
        stripped = line.lstrip()
        if fence is not None:
            if stripped.startswith(fence):
                fence = None
            kept.append("")
            continue
        if stripped.startswith("```") or stripped.startswith("~~~"):
            fence = stripped[:3]
            kept.append("")
            continue
        indented = line.startswith("    ") or line.startswith("\t")
        if line.strip() and indented and (previous_blank or in_indented_block):
            in_indented_block = True
            kept.append("")
            continue
        if line.strip():
            in_indented_block = False
        kept.append(line)
        previous_blank = not line.strip()

    spans = []
    paragraph = []
    for number, line in enumerate(kept + [""], start=1):
        if line.strip():
            paragraph.append((number, line))
        else:
            spans.extend(_spans_of_paragraph(paragraph))
            paragraph = []
    return spans


def _spans_of_paragraph(paragraph):
    if not paragraph:
        return []
    text = "\n".join(line for _, line in paragraph)
    line_starts = []
    offset = 0
    for number, line in paragraph:
        line_starts.append((offset, number))
        offset += len(line) + 1

    def line_of(position):
        return [n for start, n in line_starts if start <= position][-1]

    spans = []
    position = 0
    while True:
        opening = re.compile(r"`+").search(text, position)
        if not opening:
            return spans
        ticks = opening.group(0)
        closing = re.compile(r"(?<!`)" + ticks + r"(?!`)").search(text, opening.end())
        if not closing:
            position = opening.end()
            continue
        content = text[opening.end():closing.start()].replace("\n", " ")
        if content.startswith(" ") and content.endswith(" ") and content.strip():
            content = content[1:-1]
        spans.append(Span(line_of(opening.start()), content))
        position = closing.end()


# --- Placeholders -----------------------------------------------------------------------

# A stand-in the documents use for a value the reader fills in: NAME, PATH, <name>, ... An
# all-capital word counts as one inside a longer text; standing alone, it is a name.
PLACEHOLDER = re.compile(r"<[^<>\s]+>|\.\.\.|…|\*|(?<![A-Za-z0-9])[A-Z][A-Z0-9_]*(?![a-z0-9])")


def _is_open_placeholder(token):
    """A placeholder that is never also a literal word: <name>, ..., *."""
    return token.startswith("<") or token in ("...", "…", "*")


def pattern_regex(pattern, anything):
    """A regex for a text with placeholders: each stands for `anything` (an all-capital
    one also for itself); `literal` characters as they would be written in a source file,
    a quote or backslash perhaps escaped."""
    def literal(chunk):
        out = []
        for ch in chunk:
            if ch == '"':
                out.append(r'\\?"')
            elif ch == "\\":
                out.append(r"\\\\?")
            elif ch.isspace():
                out.append(r"\s+")
            else:
                out.append(re.escape(ch))
        return "".join(out)

    parts = []
    position = 0
    for m in PLACEHOLDER.finditer(pattern):
        parts.append(literal(pattern[position:m.start()]))
        token = m.group(0)
        parts.append(anything if _is_open_placeholder(token) else f"(?:{re.escape(token)}|{anything})")
        position = m.end()
    parts.append(literal(pattern[position:]))
    return "".join(parts)


def literal_pieces(text):
    """The text between its placeholders and path separators, pieces with letters only."""
    pieces = re.split(PLACEHOLDER.pattern + r"|[/\\]", text)
    return [p for p in pieces if p and re.search(r"[A-Za-z]{2}", p)]


# --- The tree ---------------------------------------------------------------------------

class Tree:
    """What the repository holds: its files and folders, the text of its sources and the
    names its CMake files define."""

    def __init__(self, root, left_out=()):
        self.root = os.path.abspath(root)
        self.files = set()
        self.folders = set()
        self.texts = {}
        left_out = {os.path.abspath(os.path.join(self.root, p)) for p in left_out}
        for folder, subfolders, files in os.walk(self.root):
            relative = os.path.relpath(folder, self.root).replace(os.sep, "/")
            subfolders[:] = sorted(s for s in subfolders if not self._skipped(folder, relative, s))
            for name in [s for s in subfolders if s in UNREAD_FOLDERS]:
                self.folders.add(name if relative == "." else f"{relative}/{name}")
                subfolders.remove(name)
            if relative != ".":
                self.folders.add(relative)
            for name in files:
                path = os.path.join(folder, name)
                key = os.path.relpath(path, self.root).replace(os.sep, "/")
                self.files.add(key)
                if path not in left_out:
                    text = self._text_of(path)
                    if text is not None:
                        self.texts[key] = text
        self.top_level = {p.split("/")[0] for p in self.files | self.folders}
        self.basenames = {p.rsplit("/", 1)[-1] for p in self.files}
        self.joined = "\n\0\n".join(self.texts.values())
        self.words = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", self.joined))
        self._read_cmake()

    @staticmethod
    def _skipped(folder, relative, name):
        if name in SKIPPED_FOLDERS or (relative == "." and name.startswith("build")):
            return True
        return os.path.exists(os.path.join(folder, name, "CMakeCache.txt"))

    @staticmethod
    def _text_of(path):
        try:
            if os.path.getsize(path) > LARGEST_SOURCE:
                return None
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return None
        if b"\0" in data[:8192]:
            return None
        return data.decode("utf-8", errors="replace")

    def _read_cmake(self):
        self.cmake_text = "\n".join(t for p, t in self.texts.items()
                                    if p.endswith("CMakeLists.txt") or p.endswith(".cmake"))
        cmake = self.cmake_text
        self.program_folders = {}
        for path, text in self.texts.items():
            if path.endswith("CMakeLists.txt"):
                for name in re.findall(r"add_(?:executable|fuzz_target)\(\s*([\w-]+)", text):
                    self.program_folders[name] = path.rsplit("/", 1)[0] + "/" if "/" in path else ""
        self.programs = set(self.program_folders)
        self.libraries = set(re.findall(r"add_library\(\s*([\w-]+)", cmake))
        self.tests = set(re.findall(r"add_test\(\s*NAME\s+([\w${}-]+)", cmake))
        self.labels = set()
        # LABELS takes a list: quoted, ;-separated, or words up to the next keyword (upper
        # case) or the closing parenthesis.
        for match in re.finditer(r"\bLABELS\b", cmake):
            for word in re.findall(r'"[^"]*"|[^\s()]+|\)', cmake[match.end():match.end() + 400]):
                if word == ")" or (word.isupper() and not word.startswith('"')):
                    break
                self.labels.update(v for v in word.strip('"').split(";") if v)
        self.cmake_options = set(re.findall(r"\boption\(\s*(\w+)", cmake))
        self.fuzz_targets = {p.split("/")[1] for p in self.folders
                             if p.startswith("fuzz/") and p.count("/") == 1 and f"{p}/CMakeLists.txt" in self.files}

    def names(self):
        return self.programs | self.libraries | self.tests | self.labels | self.fuzz_targets

    def has_path(self, path):
        path = path.rstrip("/")
        return (path in self.files or path in self.folders
                or any(path + suffix in self.files for suffix in MODULE_SUFFIXES))

    def has_path_like(self, pattern):
        """A path with placeholders: at least one file or folder fits it."""
        regex = re.compile(pattern_regex(pattern.rstrip("/"), "[^/]+") + r"(?:\.(?:h|cpp|py|php))?")
        return any(regex.fullmatch(p) for p in self.files | self.folders)

    def has_text(self, text, among=None):
        """The text occurs in the sources (or in the files `among`), a placeholder standing
        for anything on the same line."""
        haystack = self.joined if among is None else "\n\0\n".join(self.texts.get(f, "") for f in among)
        return re.search(pattern_regex(text, r"[^\n]*?"), haystack) is not None

    def has_word(self, word):
        return word in self.words

    def has_words_together(self, words):
        """Every word occurs in one and the same file."""
        patterns = [re.compile(r"(?<![A-Za-z0-9_])" + re.escape(w) + r"(?![A-Za-z0-9_])") for w in words]
        return any(all(p.search(text) for p in patterns) for text in self.texts.values())

    def runs_program(self, program):
        """A script, test or benchmark runs the outside program: a word of a shell script or
        CMake file, or a quoted string of its own elsewhere (an argument list's first)."""
        as_word = re.compile(r"(?<![\w/.$-])" + re.escape(program) + r"(?![\w.-])")
        quoted = re.compile(r"[\"']" + re.escape(program) + r"[\"']")
        for path, text in self.texts.items():
            if not path.startswith(RUNNERS):
                continue
            shell_like = "." not in path.rsplit("/", 1)[-1] or path.endswith((".sh", "CMakeLists.txt"))
            if (as_word if shell_like else quoted).search(text):
                return True
        return False


# --- Classifying and checking -----------------------------------------------------------

IDENTIFIER = re.compile(r"(?:[A-Za-z_]\w*::)*~?[A-Za-z_]\w*(?:<[^<>]*>)?(?:\([^()]*\))?")
# An HTTP header: a name (Cache-Control) and a value that starts in lower case.
HEADER = re.compile(r"([A-Z][a-z]+(?:-[A-Z][a-z]+)*): ([a-z0-9].*)")
ELEMENT = re.compile(r"<([\w-]+)((?:\s+[\w-]+=\"[^\"]*\")*)\s*/?>")
ADDRESS = re.compile(r"[a-z]+://(127\.0\.0\.1|localhost|[\w.-]*\.example)([:/]\S*)?")


@dataclass
class Verdict:
    kind: str
    ok: bool
    why: str = ""


def classify(tree, text):
    """The kind of a code span and whether what it names exists."""
    if text in NOT_IN_THE_TREE:
        return Verdict("outside the tree", True)
    if not re.search(r"[A-Za-z]{2}", text):
        return Verdict("literal", True)
    if ADDRESS.fullmatch(text):
        return Verdict("example address", True)
    if text.startswith("-"):
        return check_option(tree, text)
    if re.fullmatch(r"\$[A-Z_][A-Z0-9_]*", text):
        return check_identifier(tree, text[1:], kind="environment variable")
    if ELEMENT.fullmatch(text):
        return check_element(tree, text)
    if HEADER.fullmatch(text):
        return check_header(tree, text)
    if len(text.split()) > 1:
        return check_command_or_text(tree, text)
    return check_single(tree, text)


def check_single(tree, text):
    bare = text[2:] if text.startswith("./") else text
    first = bare.split("/")[0]
    if bare in tree.top_level or ("/" in bare and first in tree.top_level):
        return check_repository_path(tree, bare)
    if first == "build" or first.startswith("build-"):
        return check_build_output(tree, bare)
    if IDENTIFIER.fullmatch(text) and looks_like_code(text):
        return check_identifier(tree, text)
    if re.fullmatch(r"[a-z][\w-]*", text):
        return check_name(tree, text)
    if "/" not in text and text in tree.basenames:
        return Verdict("repository file", True)
    return check_installation_file(tree, text)


def strip_arguments(text):
    """An identifier without its template or call arguments: RunResult<T> -> RunResult."""
    return re.sub(r"(<[^<>]*>)?(\([^()]*\))?$", "", text).lstrip("~")


def looks_like_code(text):
    core = strip_arguments(text)
    if "::" in core or core != text:
        return True
    camel = re.search(r"[A-Z]", core) and re.search(r"[a-z]", core) and (core[0].isupper() or re.search(r"[a-z][A-Z]", core))
    constant = re.fullmatch(r"_?[A-Z][A-Z0-9_]*", core) or re.fullmatch(r"k[A-Z]\w*", core)
    return bool(camel or constant)


def check_repository_path(tree, path):
    if tree.has_path(path):
        return Verdict("repository path", True)
    if PLACEHOLDER.search(path) and tree.has_path_like(path):
        return Verdict("repository path pattern", True)
    return Verdict("repository path", False, "no such file or folder")


def check_build_output(tree, path):
    parts = [p for p in path.rstrip("/").split("/") if p]
    if len(parts) == 3 and parts[:2] == ["build", "bin"]:
        regex = re.compile(pattern_regex(parts[2], r"[\w-]*"))
        if any(regex.fullmatch(p) for p in tree.programs):
            return Verdict("build output", True)
        return Verdict("build output", False, "no CMake file builds a program of that name")
    # A build folder is named by the script or CMake file that makes it.
    inside = len(parts) >= 2 and not PLACEHOLDER.search(parts[1])
    made = "/".join(parts[:2]) if inside else parts[0]
    if made in tree.joined or (inside and parts[0] == "build" and "${CMAKE_BINARY_DIR}/" + parts[1] in tree.cmake_text):
        return Verdict("build folder", True)
    return Verdict("build folder", False, f"no script or CMake file names {made}")


def check_identifier(tree, text, kind="identifier"):
    parts = strip_arguments(text).split("::")
    if len(parts) == 1:
        if tree.has_word(parts[0]):
            return Verdict(kind, True)
        return Verdict(kind, False, "not a word of the sources")
    if tree.has_words_together(parts):
        return Verdict("qualified identifier", True)
    return Verdict("qualified identifier", False, "its parts occur in no one source file")


def check_name(tree, text):
    if text in tree.names():
        return Verdict("build target, test or label", True)
    if PLACEHOLDER.search(text):
        regex = re.compile(pattern_regex(text, r"[\w${}-]+"))
        if any(regex.fullmatch(n) for n in tree.names()):
            return Verdict("name pattern", True)
    if tree.has_word(text) or tree.has_text(text):
        return Verdict("name", True)
    return Verdict("name", False, "neither a target nor a word of the sources")


def check_installation_file(tree, text):
    """A file the programs write or read: every piece of its name occurs; a piece the
    code composes from a stem and an extension (1-updating.png) may show both apart."""
    def piece_found(piece):
        if tree.has_text(piece):
            return True
        stem, dot, extension = piece.rpartition(".")
        return bool(dot and stem and re.search(r"[A-Za-z]", stem)
                    and tree.has_text(stem) and tree.has_text(dot + extension))

    if tree.has_text(text):
        return Verdict("installation file", True)
    pieces = literal_pieces(text)
    missing = [p for p in pieces if not piece_found(p)]
    if pieces and not missing:
        return Verdict("installation file", True)
    return Verdict("installation file", False, f"no program or script writes or reads {' '.join(missing) or text}")


def check_option(tree, text, among=None):
    words = text.split()
    option = words[0]
    if any(re.fullmatch(p, option) for p in LIBRARY_OPTIONS):
        return Verdict("library option", True)
    define = re.fullmatch(r"-D(\w+)=.*", option)
    if define:
        if define.group(1) in tree.cmake_options:
            return Verdict("CMake option", True)
        return Verdict("CMake option", False, "no CMake file declares that option")
    if option == "-L" and len(words) > 1:
        # ctest takes -L as a regular expression; it names a label when it matches one.
        pattern = words[1].strip("'\"")
        if pattern in tree.labels or any(re.search(pattern, label) for label in tree.labels):
            return Verdict("ctest label", True)
        return Verdict("ctest label", False, f"no test carries the label {words[1]}")
    warning = re.fullmatch(r"-W(?:no-)?(?:error=)?([\w-]+)", option)
    if warning:
        if re.search(r"-W(?:no-)?(?:error=)?" + re.escape(warning.group(1)) + r"(?![\w-])", tree.cmake_text):
            return Verdict("compiler flag", True)
        return Verdict("compiler flag", False, "the CMake files set no such warning flag")
    name = option.split("=")[0]
    haystack = tree.joined if among is None else "\n\0\n".join(tree.texts.get(f, "") for f in among)
    if re.search(re.escape(name) + r"(?![\w-])", haystack):
        return Verdict("option", True)
    return Verdict("option", False, "no program reads that option")


def check_element(tree, text):
    m = ELEMENT.fullmatch(text)
    names = [m.group(1)] + re.findall(r"([\w-]+)=", m.group(2))
    missing = [n for n in names if not tree.has_text(f'"{n}"') and not tree.has_text(n + "=")]
    if not missing:
        return Verdict("XML element", True)
    return Verdict("XML element", False, f"no source reads or writes {' '.join(missing)}")


def check_header(tree, text):
    name, value = HEADER.fullmatch(text).groups()
    # The header's name and value on one line, however the source joins them ("..."
    # stands for anything between).
    if tree.has_text(f"{name}...{value}"):
        return Verdict("header", True)
    return Verdict("header", False, "no source sends or reads it")


def sources_of_program(tree, word):
    """The files that read the options of a program of ours: a build target's folder, or the
    script itself; None for a word that is no program of ours."""
    bare = word[2:] if word.startswith("./") else word
    if bare.startswith("build/bin/"):
        bare = bare[len("build/bin/"):]
    if "/" in bare:
        return [bare] if bare in tree.texts else None
    if bare in tree.programs:
        folder = tree.program_folders[bare]
        own = [f for f in tree.texts if f.startswith(folder)]
        # Every program takes --version and --help from the shared command line.
        return own + ["platform/CommandLine.cpp", "platform/CommandLine.h"]
    homes = [f for f in tree.texts if f.rsplit("/", 1)[-1] == bare and f.startswith(RUNNERS)]
    return homes or None


def check_our_command(tree, words, sources):
    program = words[0]
    for word in words[1:]:
        option = word.split("=")[0]
        if re.fullmatch(r"--?[A-Za-z][\w-]*", option):
            if not check_option(tree, option, among=sources).ok:
                return Verdict("command", False, f"{program} reads no option {option}")
    return Verdict("command", True)


def check_command_or_text(tree, text):
    words = text.split()
    while words and re.fullmatch(r"[A-Z_][A-Z0-9_]*=\S*", words[0]):
        words = words[1:]  # the environment a command runs in
    program = words[0] if words else ""
    ours = sources_of_program(tree, program) if re.fullmatch(r"[\w./-]+", program) else None
    if ours is not None:
        return check_our_command(tree, words, ours)
    if "/" in program and program.split("/")[0] in tree.top_level | {".", "build"}:
        return Verdict("command", False, f"no program {program} in the tree")
    if tree.has_text(text):
        return Verdict("text", True)
    # A capitalised word followed by a plain one starts a sentence, not a command.
    sentence = program[:1].isupper() and len(words) > 1 and words[1][:1].isalpha()
    if re.fullmatch(r"[A-Za-z][\w.+-]*", program) and not sentence:
        # An outside program running one of ours (taskset ... ./scripts/bench).
        for i, word in enumerate(words[1:], start=1):
            sources = sources_of_program(tree, word) if "/" in word else None
            if sources is not None:
                return check_our_command(tree, words[i:], sources)
        if tree.runs_program(program):
            for i, word in enumerate(words[:-1]):
                if program == "ctest" and word == "-L":
                    verdict = check_option(tree, f"-L {words[i + 1]}")
                    if not verdict.ok:
                        return Verdict("outside command", False, verdict.why)
            return Verdict("outside command", True)
    return Verdict("text", False, "no source holds this text")


def problems(tree, document_path, document_name):
    with open(document_path, encoding="utf-8") as f:
        spans = code_spans(f.read())
    found = []
    for span in spans:
        verdict = classify(tree, span.text)
        if not verdict.ok:
            found.append(f"{document_name}:{span.line}: `{span.text}` ({verdict.kind}): {verdict.why}")
    return found


# --- The library table and the sentences of ARCHITECTURE.md ---------------------------

# Areas whose CMake targets the library table must list; tests, fuzz targets, benchmarks
# and the artwork tool are not part of the map.
MAPPED_AREAS = ("platform/", "Units/", "window/", "controls/", "tools/")
LONGEST_SENTENCE = 40  # words


def cmake_links(tree):
    """Each mapped target's folder and links to other targets of ours, as
    {name: (folder, is_program, public links, private links)}."""
    targets = {}
    for path, text in tree.texts.items():
        if not path.endswith("CMakeLists.txt") or not path.startswith(MAPPED_AREAS):
            continue
        folder = path[: -len("CMakeLists.txt")]
        for kind, name in re.findall(r"add_(library|executable)\(\s*([\w-]+)", text):
            if "INTERFACE" not in text.split(f"add_library({name}", 1)[-1].split(")", 1)[0]:
                targets[name] = [folder, kind == "executable", set(), set()]
    for path, text in tree.texts.items():
        if not path.endswith("CMakeLists.txt"):
            continue
        for name, body in re.findall(r"target_link_libraries\(\s*([\w-]+)(.*?)\)", text, re.S):
            if name not in targets:
                continue
            private = False
            for word in body.split():
                if word in ("PUBLIC", "PRIVATE", "INTERFACE"):
                    private = word == "PRIVATE"
                elif word in targets:
                    targets[name][3 if private else 2].add(word)
    return {name: tuple(entry) for name, entry in targets.items()}


def library_table(markdown):
    """The rows of the table under "## Libraries": {name: (folder, public, private)}."""
    section = (markdown.split("\n## Libraries", 1)[1:] or [""])[0].split("\n## ", 1)[0]
    rows = {}
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        names = re.findall(r"`([^`]+)`", cells[0]) if cells else []
        if len(cells) < 3 or len(names) != 1:
            continue
        public, _, private = cells[2].partition("private:")
        folder = re.findall(r"`([^`]+)`", cells[1])
        rows[names[0]] = (folder[0] if folder else "", set(re.findall(r"`([^`]+)`", public)),
                          set(re.findall(r"`([^`]+)`", private)))
    return rows


def table_differences(built, table):
    """What the library table says that the CMake files do not, one line each."""
    found = [f"{name}: no row" for name in sorted(set(built) - set(table))]
    found += [f"{name}: no CMake file defines it" for name in sorted(set(table) - set(built))]
    for name in sorted(set(built) & set(table)):
        folder, is_program, public, private = built[name]
        shown_folder, shown_public, shown_private = table[name]
        if shown_folder != folder:
            found.append(f"{name}: folder {shown_folder}, CMake's {folder}")
        if is_program:  # a program's links are all its own: no "private:" needed
            shown_public, shown_private, public, private = shown_public | shown_private, set(), public | private, set()
        if (shown_public, shown_private) != (public, private):
            found.append(f"{name}: links {sorted(shown_public)} private {sorted(shown_private)}, "
                         f"CMake's {sorted(public)} private {sorted(private)}")
    return found


def sentences(markdown):
    """The sentences of a Markdown text outside code blocks: a table cell, a list item or a
    paragraph is split after each full stop, question or exclamation mark."""
    texts = []
    paragraph = []
    in_fence = False
    for line in markdown.split("\n"):
        if line.lstrip().startswith("```"):
            in_fence = not in_fence
            continue
        if in_fence:
            continue
        stripped = line.strip()
        starts_item = re.match(r"([-*]|\d+\.)\s", stripped)
        if stripped.startswith("|") or not stripped or stripped.startswith("#") or starts_item:
            texts.append(" ".join(paragraph))
            paragraph = []
        if stripped.startswith("|"):
            texts.extend(c for c in stripped.strip("|").split("|") if not re.fullmatch(r"\s*-+\s*", c))
        elif stripped and not stripped.startswith("#"):
            paragraph.append(stripped)
    texts.append(" ".join(paragraph))
    found = []
    for text in texts:
        found.extend(s for s in re.split(r"(?<=[.!?])\s+(?=[A-Z`\"(])", text) if s.strip())
    return found


# --- The tests --------------------------------------------------------------------------

_TREE = None


def tree():
    global _TREE
    if _TREE is None:
        this_file = os.path.relpath(os.path.abspath(__file__), ARGS.root)
        _TREE = Tree(ARGS.root, left_out=[*DOCUMENTS, this_file])
    return _TREE


class DocumentNamesTest(unittest.TestCase):
    def test_every_name_in_backticks_exists(self):
        found = []
        for name in DOCUMENTS:
            found += problems(tree(), os.path.join(ARGS.root, name), name)
        self.assertEqual(found, [], "\nNames the documents give that the tree does not hold:\n" + "\n".join(found))


class CheckerSelfTest(unittest.TestCase):
    """The checks tell the names that exist from made-up ones, so the test above can fail."""

    # (text, whether it names something that exists, the kind it is read as)
    CASES = [
        ("Units/list/File.h", True, "repository path"),
        ("Units/File.h", False, "repository path"),  # where it lay before the engine's split
        ("Units/list/File", True, "repository path"),
        ("Units/list/Files", False, "repository path"),
        ("tests/<module>/", True, "repository path pattern"),
        ("fuzz/NAME/NAME_fuzz.cpp", True, "repository path pattern"),
        ("fuzz/NAME/NAME_fuzzer.cpp", False, "repository path"),
        ("fuzz/NAME/corpus/", True, "repository path pattern"),
        ("MainWnd.h", True, "repository file"),
        ("build/bin/updater", True, "build output"),
        ("build/bin/downloader", False, "build output"),
        ("build/bin/bench_*", True, "build output"),
        ("build-asan/", True, "build folder"),
        ("build-tsan/", False, "build folder"),
        ("TDownloaderThread", True, "identifier"),
        ("TDownloaderThreadPool", False, "identifier"),
        ("platform::Md5::Restore", True, "qualified identifier"),
        ("platform::Md5::Unsave", False, "qualified identifier"),
        ("RunResult<T>", True, "identifier"),
        ("Outcome()", True, "identifier"),
        ("EBUSY", True, "identifier"),
        ("kOpenFilesForChecking", True, "identifier"),
        ("kOpenFilesForHashing", False, "identifier"),
        ("publish --sign KEYFILE", True, "command"),
        ("publish --sing KEYFILE", False, "command"),
        ("./scripts/fuzz update_list 300", True, "command"),
        ("./scripts/fuzzy update_list 300", False, "command"),
        ("ctest --test-dir build -L xvfb", True, "outside command"),
        ("ctest --test-dir build -L no_such_label", False, "outside command"),
        ("Xvfb :99 & DISPLAY=:99 ./launcher", True, "command"),  # ours, run by an outside one
        ("launcher --version", True, "command"),
        ("launcher --full-check", False, "command"),  # updater's option, not the launcher's
        ("--no-wait", True, "option"),
        ("--no-wiat", False, "option"),
        ("-DLAUNCHER_WERROR=ON", True, "CMake option"),
        ("-DLAUNCHER_WARNINGS=ON", False, "CMake option"),
        ("-Wrestrict", True, "compiler flag"),
        ("-Wshadow-all", False, "compiler flag"),
        ("-L openbox", True, "ctest label"),
        ("files.xml", True, "installation file"),
        ("filez.xml", False, "installation file"),
        (".resume\\KEY.record", True, "installation file"),
        (".resume\\KEY.recording", False, "installation file"),
        ("usize", True, "name"),
        ("update_list", True, "build target, test or label"),
        ("fuzz_replay_NAME", True, "name pattern"),
        ("Cache-Control: no-cache", True, "header"),
        ("Cache-Control: max-age=60", False, "header"),
        ('<files removed-sha256="...">', True, "XML element"),
        ('<files removed-md5="...">', False, "XML element"),
        ("Update list not trusted", True, "text"),
        ("Update list not trusteed", False, "text"),
        ('Cannot open file "PATH". REASON', True, "text"),
        ("http://127.0.0.1:8080/game/", True, "example address"),
        ("0755", True, "literal"),
    ]

    def test_known_names_pass_and_made_up_ones_fail(self):
        for text, exists, kind in self.CASES:
            with self.subTest(text=text):
                verdict = classify(tree(), text)
                self.assertEqual((verdict.ok, verdict.kind), (exists, kind), verdict.why)

    def test_code_spans_leave_out_code_blocks_and_join_lines(self):
        markdown = "\n".join([
            "A `first` span and a ``double `tick` span``.",
            "",
            "```sh",
            "echo `not a span`",
            "```",
            "",
            "    indented `not a span` either",
            "    `nor this`",
            "",
            "A span `over a",
            "line break` ends here.",
        ])
        self.assertEqual(code_spans(markdown), [
            Span(1, "first"), Span(1, "double `tick` span"), Span(10, "over a line break")])


class ArchitectureMapTest(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(ARGS.root, "ARCHITECTURE.md"), encoding="utf-8") as f:
            self.text = f.read()

    def test_library_table_matches_the_cmake_files(self):
        found = table_differences(cmake_links(tree()), library_table(self.text))
        self.assertEqual(found, [], "\nThe library table and the CMake files differ:\n" + "\n".join(found))

    def test_a_changed_row_or_a_missing_one_is_found(self):
        built = cmake_links(tree())

        def row(name, links):
            folder, _, public, private = built[name]
            shown = " ".join(f"`{n}`" for n in sorted(public)) + (
                "; private: " + " ".join(f"`{n}`" for n in sorted(private)) if private else "")
            return f"| `{name}` | `{folder}` | {shown if links is None else links} | |"

        def table(rows):
            return "\n## Libraries\n\n| Library | Folder | Links | Outside |\n|---|---|---|---|\n" + "\n".join(rows) + "\n"

        every_row = [row(name, None) for name in sorted(built)]
        self.assertEqual(table_differences(built, library_table(table(every_row))), [])
        linking_the_engine = [row(n, "`units` `platform`") if n == "publish_lib" else r
                              for n, r in zip(sorted(built), every_row)]
        self.assertEqual([d.split(":")[0] for d in table_differences(built, library_table(table(linking_the_engine)))],
                         ["publish_lib"])
        public_made_private = [row(n, "`platform`; private: `units_signature`") if n == "units_run" else r
                               for n, r in zip(sorted(built), every_row)]
        self.assertEqual([d.split(":")[0] for d in table_differences(built, library_table(table(public_made_private)))],
                         ["units_run"])
        without_a_row = [r for n, r in zip(sorted(built), every_row) if n != "publish_lib"]
        self.assertEqual(table_differences(built, library_table(table(without_a_row))), ["publish_lib: no row"])
        self.assertIn("units_run: no row", table_differences(built, library_table("# No table here\n")))

    def test_no_sentence_is_longer_than_forty_words(self):
        long = [s for s in sentences(self.text) if len(s.split()) > LONGEST_SENTENCE]
        self.assertEqual(long, [])

    def test_sentences_end_at_stops_cells_and_items(self):
        words = " ".join(["word"] * LONGEST_SENTENCE)
        markdown = "\n".join([
            f"First {words}. Second sentence",
            "goes on here.",
            "",
            "| a cell. | Another `cell` |",
            "|---|---|",
            "- an item",
            "- and `Units/` one. Then more.",
            "```",
            "not. counted.",
            "```",
        ])
        self.assertEqual(sentences(markdown), [
            f"First {words}.", "Second sentence goes on here.", " a cell. ", " Another `cell` ",
            "- an item", "- and `Units/` one.", "Then more."])
        self.assertEqual([s for s in sentences(markdown) if len(s.split()) > LONGEST_SENTENCE], [f"First {words}."])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    default_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--root", default=default_root)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
