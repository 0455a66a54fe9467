"""API functions that serve every OS."""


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
