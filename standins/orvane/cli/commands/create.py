"""The `create` command group's helpers: `checkCookiecutterStatus`."""
import logging

log = logging.getLogger(__name__)


def checkCookiecutterStatus():
    """Return when the template library imports; else say how to install it and end."""
    try:
        from cookiecutter.main import cookiecutter  # noqa: F401
    except ImportError as exc:
        log.error("The parser template needs cookiecutter, which cannot be imported (%s).\n"
                  "Install it with: apt-get install python3-cookiecutter", exc)
        raise SystemExit(1)
