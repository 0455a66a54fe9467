"""Real installed distributions in a temporary folder, for pkg_resources.

`install(root, name, entry_points=None)` writes ``<name>-1.0.dist-info`` with
METADATA (and entry_points.txt: {group: [line, ...]}) into the folder `root`;
`pkg_resources.WorkingSet([root, ...])` or a child interpreter with the
folders on its path then sees them.
"""
import os


def install(root, name, version="1.0", entry_points=None):
    os.makedirs(root, exist_ok=True)
    info = os.path.join(root, "%s-%s.dist-info" % (name.replace("-", "_"), version))
    os.makedirs(info)
    with open(os.path.join(info, "METADATA"), "w", encoding="utf-8") as f:
        f.write("Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (name, version))
    if entry_points:
        with open(os.path.join(info, "entry_points.txt"), "w", encoding="utf-8") as f:
            for group, lines in entry_points.items():
                f.write("[%s]\n%s\n\n" % (group, "\n".join(lines)))
    return root
