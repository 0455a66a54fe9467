"""API functions that serve every OS."""
import functools


def get_config_dict(config):
    """Turn configuration text into a nested dict of lines."""
    tree = {}
    stack = [(-1, tree)]
    for line in config.splitlines():
        if not line.strip():
            continue
        depth = len(line) - len(line.lstrip())
        while stack[-1][0] >= depth:
            stack.pop()
        node = stack[-1][1].setdefault(line.strip(), {})
        stack.append((depth, node))
    return tree


def _retried(attempts):
    """Decorator: call the function again, up to `attempts` times in all,
    while it raises a connection or timeout error."""
    def wrap(fn):
        @functools.wraps(fn)
        def call(*args, **kwargs):
            for left in range(attempts - 1, -1, -1):
                try:
                    return fn(*args, **kwargs)
                except (ConnectionError, TimeoutError):
                    if not left:
                        raise
        return call
    return wrap
