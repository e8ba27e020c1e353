#!/usr/bin/env python3
"""Checks that nothing in the miner's code writes to standard output or standard error but the console's
own code and the command-line commands' printing: any other write there (a puts, a printf) goes into the
stream's buffer, and the next console line waits on the terminal to flush it, log lock held.

Every source and header in the folders of the layers (cmake/layers.cmake) is read with its comments and
the text of its string and character literals blanked out; a hit is
- a name of a standard stream: stdout, stderr, STDOUT_FILENO, STDERR_FILENO, std::cout, std::cerr,
  std::clog (and their wide forms);
- a call that writes to standard output by itself: puts, printf, vprintf, putchar, perror, fmt::print,
  std::print, std::println;
- write or dprintf on descriptor 1 or 2.
A hit inside a function of ALLOWED passes. An allowed function of an existing file that has no hit any
more is reported too, so that the list stays exact.
Usage: check_streams.py [ROOT]; prints each hit as file:line: what (in which function) and exits 1 when
there is one.
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SUFFIXES = (".cc", ".c", ".cpp", ".h", ".hpp")

# (file, function): why it may write to a standard stream.
ALLOWED = {
    ("vlib/console.cc", "consoleFd"): "the console's descriptor",
    ("vlib/console.cc", "writeConsoleText"): "the console: flushes what the stream's buffer holds first",
    ("cli/cliclient.cc", "printOutput"): "the command-line commands' printing (a reply as it came, the board list)",
    ("cli/cliclient.cc", "sayOutputLost"): "the command's one line on standard error that its output was lost",
}

HITS = [
    (re.compile(r"\b(stdout|stderr|STDOUT_FILENO|STDERR_FILENO)\b"), "standard stream"),
    (re.compile(r"\bstd\s*::\s*(w?cout|w?cerr|w?clog)\b"), "standard stream"),
    (re.compile(r"(?<![\w.>])(?:(?:std)?\s*::\s*)?\b(puts|printf|vprintf|putchar|perror)\s*\("),
     "write to standard output"),
    (re.compile(r"\b(fmt|std)\s*::\s*(print|println)\s*\("), "write to standard output"),
    (re.compile(r"(?<![\w.>])(?:::\s*)?\b(write|dprintf)\s*\(\s*[12]\s*,"), "write to descriptor 1 or 2"),
]


def layer_folders(root):
    """The layer folders, lowest first, as the build declares them."""
    with open(os.path.join(HERE, "..", "cmake", "layers.cmake"), encoding="utf-8") as f:
        m = re.search(r"set\(VELTRA_LAYERS\s+([^)]*)\)", f.read())
    return [os.path.join(root, name) for name in m.group(1).split()]


def blanked(text):
    """The text with comments and the insides of string and character literals turned into blanks, line
    ends kept, so that positions and line numbers stay."""
    out, i, n = [], 0, len(text)

    def blank(piece):
        return re.sub(r"[^\n]", " ", piece)

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(blank(text[i:end]))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(blank(text[i:end]))
            i = end
        elif c == "R" and i + 1 < n and text[i + 1] == '"' and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^()\\\s]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            close = ")" + m.group(1) + '"'
            end = text.find(close, i + m.end())
            end = n if end < 0 else end + len(close)
            out.append('R""' + blank(text[i + 3:end]))
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(c)  # a digit separator (1'000)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            end = min(j + 1, n)
            out.append(c + blank(text[i + 1:end - 1]) + (c if end - 1 > i else ""))
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


def functions(code):
    """For each position of the blanked code, the outermost function it lies in ('' outside any): a list of
    (start, end, name)."""
    spans, stack, head_start = [], [], 0
    for i, c in enumerate(code):
        if c == "{":
            head = code[head_start:i]
            inside = any(kind == "function" for kind, _, _ in stack)
            if inside:
                kind, name = "block", ""
            elif re.search(r"\b(namespace|extern)\b", head) or re.search(r"\b(class|struct|union|enum)\b[^(]*$", head):
                kind, name = "scope", ""
            elif "(" in head:
                m = re.search(r"([A-Za-z_][\w:~]*)\s*(?:<[^()]*>)?\s*\($", head[:head.index("(") + 1])
                kind, name = "function", m.group(1) if m else ""
            else:
                kind, name = "block", ""
            stack.append((kind, name, i))
            head_start = i + 1
        elif c == "}":
            if stack:
                kind, name, start = stack.pop()
                if kind == "function":
                    spans.append((start, i, name))
            head_start = i + 1
        elif c == ";":
            head_start = i + 1
    return spans


def function_at(spans, position):
    for start, end, name in spans:
        if start <= position <= end:
            return name.split("::")[-1] if name else ""
    return ""


def check(root):
    """The hits as (file, line, what, function), and the allowed functions that have none."""
    found, used = [], set()
    for folder in layer_folders(root):
        for directory, _, names in os.walk(folder):
            for name in sorted(names):
                if not name.endswith(SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as f:
                    code = blanked(f.read())
                spans = None
                for pattern, what in HITS:
                    for m in pattern.finditer(code):
                        spans = spans if spans is not None else functions(code)
                        function = function_at(spans, m.start())
                        if (rel, function) in ALLOWED:
                            used.add((rel, function))
                            continue
                        found.append((rel, code.count("\n", 0, m.start()) + 1, "%s `%s`" % (what, m.group(0).strip(" (")),
                                      function))
    stale = [key for key in ALLOWED if key not in used and os.path.exists(os.path.join(root, key[0]))]
    return sorted(found), stale


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, ".."))
    found, stale = check(root)
    for rel, line, what, function in found:
        print("%s:%d: %s%s" % (rel, line, what, " in " + function if function else ""))
    for rel, function in stale:
        print("%s: %s is allowed to write to a standard stream but no longer does: drop it from ALLOWED"
              % (rel, function))
    print("%d writes to a standard stream outside the console and the commands' printing, %d stale allowances"
          % (len(found), len(stale)))
    return 1 if found or stale else 0


if __name__ == "__main__":
    sys.exit(main())
