"""Query-path splitting written out with the host's regex engine; the
tests and the benchmark compare the compiled module with it."""
import re
from collections import deque


def reference_str_to_list(string):
    """The splitting rules written out with the host's regex engine."""
    groups = []
    for m in re.finditer(r"\(.*?\)", string):
        groups.append((m.start(), m.group()))
        string = string[:m.start()] + " " * len(m.group()) + string[m.end():]
    for run in re.findall(r"[\(\w\)]+\s+[\(\w)\)]+.*?]", string):
        run = run.replace("]", "")
        string = string.replace(run, run.replace(" ", "~"))
    string = string.replace("[", " ").replace("]", " ")
    for at, text in groups:
        string = string[:at] + text + string[at + len(text):]
    out = deque()
    for piece in string.split():
        piece = piece.replace("~", " ")
        try:
            piece = int(piece)
        except ValueError:
            pass
        out.append(piece)
    return out
