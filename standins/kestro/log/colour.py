"""The framework's colour palette: ANSI colours and styles for terminal text."""


class FgColour:
    BLACK = "\033[30m"
    RED = "\033[31m"
    GREEN = "\033[32m"
    YELLOW = "\033[33m"
    BLUE = "\033[34m"
    MAGENTA = "\033[35m"
    CYAN = "\033[36m"
    WHITE = "\033[37m"


class Style:
    BOLD = "\033[1m"
    DIM = "\033[2m"
    UNDERLINE = "\033[4m"


class Palette:
    RESET = "\033[0m"

    @classmethod
    def paint(cls, text, colour, style=None):
        """`text` in `colour` (and `style`), followed by a reset."""
        return "%s%s%s%s" % (style or "", colour, text, cls.RESET)
