"""Stand-in for the framework's log helpers."""


def banner(text, width=80, align="left", symbol="+"):
    """Frame `text` in a box of `symbol` lines; returns the framed text."""
    inner = width - 4
    lines = [symbol * width]
    for line in str(text).splitlines() or [""]:
        if align == "center":
            body = line.center(inner)
        elif align == "right":
            body = line.rjust(inner)
        else:
            body = line.ljust(inner)
        lines.append("%s %s %s" % (symbol, body, symbol))
    lines.append(symbol * width)
    return "\n".join(lines)
