"""Reading what the harness subsections logged."""
import logging

RIG = "orvane.harness._rigging"
SUMMARY = "orvane.utils.summary"


def capture(caplog):
    """Record the module's and the boxes' lines from here on (what was logged
    before, when another test left the loggers enabled, is dropped)."""
    caplog.clear()
    caplog.set_level(logging.DEBUG, logger=RIG)
    caplog.set_level(logging.DEBUG, logger=SUMMARY)
    return caplog


def rig_lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == RIG and (level is None or r.levelname == level)]


def box(caplog):
    """The message lines of the summary boxes printed: (level, text)."""
    out = []
    for r in caplog.records:
        if r.name != SUMMARY:
            continue
        text = r.getMessage().strip()
        if text.startswith("|") and not set(text) <= set("|=-*+ "):
            out.append((r.levelname.lower(), text.strip("| ").rstrip()))
    return out


def box_texts(caplog):
    return [text for _, text in box(caplog)]


def running_config(state_root, device):
    """The device's running configuration as its state directory holds it."""
    path = state_root / device / "running-config"
    return path.read_text() if path.exists() else ""
