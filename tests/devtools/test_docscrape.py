"""The ops schema generator, on real pages in a temporary folder."""
import os
import subprocess
import sys

import pytest

pytest.importorskip("lxml.etree", reason="the pages are parsed with lxml, not loadable on this interpreter")

from orvane.ops import docscrape  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HEAD = "from orvane.harvester.util.conformity import Any\n\nclass Ops_structure:\n\n    ops_schema = {\n"

ARP_PAGE = """<html><body>
<div class="syntaxhighlighter-pre">self.info = {
\t'vrf': {
\t\tvrf_name: {  # name of the vrf
\t\t\t'mtu': int
\t\t}
\t}
}</div>
<pre class="syntaxhighlighter-pre">self.routes =
{
    [prefix]: {
        'metric': int,
    }
}</pre>
<pre class="syntaxhighlighter-pre">arp = Arp(device=dev)</pre>
</body></html>
"""

ARP_SCHEMA = HEAD + """        'arp': {
            'info': {
                'vrf': {
                    Any(): {
                        'mtu': Any(),
                    },
                },
            },
            'routes': {
                Any(): {
                    'metric': Any(),
                },
            },
        },
    }"""


def block(text):
    return '<html><body><pre class="syntaxhighlighter-pre">%s</pre></body></html>' % text


@pytest.fixture
def run(tmp_path, monkeypatch):
    pages = tmp_path / "pages"
    pages.mkdir()
    monkeypatch.chdir(tmp_path)

    def go(files=None, order=None):
        for name, text in (files or {}).items():
            (pages / name).write_text(text)
        if order is not None:
            class OrderedOs:
                path = os.path

                @staticmethod
                def listdir(folder):
                    assert folder == str(pages)
                    return list(order)

            monkeypatch.setattr(docscrape, "os", OrderedOs)
        monkeypatch.setattr(sys, "argv", ["docscrape", "--html_path", str(pages)])
        docscrape.main()
        return (tmp_path / "ops_schema.py").read_text()

    return go


def test_worked_example(run):
    assert run({"Arp.htm": ARP_PAGE}) == ARP_SCHEMA


@pytest.mark.parametrize("files", [{}, {"AAA.htm": ARP_PAGE, "Template.htm": ARP_PAGE}])
def test_empty_folder(run, files):
    assert run(files) == HEAD + "    }"


def test_keys_order_and_exact_ignore(run):
    files = {"aaa.htm": block("x = 1"), "Ip.Route.htm": block("self.a = {\n    'b': str\n}"),
             "NOTES": "not html at all", "arp.html": "<p>nothing</p>"}
    out = run(files, order=["NOTES", "Ip.Route.htm", "aaa.htm", "arp.html"])
    assert out == HEAD + (
        "        'notes': {\n        },\n\n"
        "        'ip': {\n            'a': {\n                'b': Any(),\n            },\n        },\n\n"
        "        'aaa': {\n        },\n\n"
        "        'arp': {\n        },\n    }")


@pytest.mark.parametrize("text, rewritten", [
    # leading spaces before "self" are absorbed; a leading newline gives an empty first line
    ("   self.x = {\n'k': int\n}", "            'x': {\n            'k': Any(),\n            },"),
    ("\nself.x = 1", "\n            'x': Any(),"),
    # a "#" inside a quoted key starts a comment too
    ("self.x = {\n    'a#b': int\n}", "            'x': {\n                'a\n            },"),
    # double quotes do not protect a key
    ('self.x = {\n    "vrf": {\n    }\n}', "            'x': {\n                Any(): {\n                },\n            },"),
    # "} ," and trailing spaces after "}"
    ("self.x = {\n} ,", "            'x': {\n            }, ,"),
    ("self.x = {\n}   ", "            'x': {\n            },"),
    # several words as a leaf keep all but the first
    ("self.x = {\n    'a': list of str\n}", "            'x': {\n                'a': Any(), of str\n            },"),
])
def test_rewriting_chain_edges(run, text, rewritten):
    out = run({"F.htm": block(text)})
    assert out == HEAD + "        'f': {\n" + rewritten + "\n        },\n    }"


def test_failures_leave_the_old_file(run, tmp_path, monkeypatch):
    old = tmp_path / "ops_schema.py"
    old.write_text("old")
    (tmp_path / "pages" / "sub").mkdir()
    with pytest.raises(IsADirectoryError):
        run({"Arp.htm": ARP_PAGE})
    assert old.read_text() == "old"
    monkeypatch.setattr(sys, "argv", ["docscrape"])
    with pytest.raises(SystemExit) as e:
        docscrape.main()
    assert e.value.code == 2 and old.read_text() == "old"
    monkeypatch.setattr(sys, "argv", ["docscrape", "--html_path", str(tmp_path / "missing")])
    with pytest.raises(FileNotFoundError):
        docscrape.main()
    assert old.read_text() == "old"


def test_module_surface():
    assert docscrape.IGNORE == ("AAA.htm", "Template.htm") and docscrape.DESTFILE == "ops_schema.py"
    own = [k for k in vars(docscrape) if not k.startswith("__")]
    assert own == ["os", "re", "argparse", "BeautifulSoup", "IGNORE", "DESTFILE", "main"]


def test_launcher_writes_into_the_working_folder(tmp_path):
    pages = tmp_path / "pages"
    pages.mkdir()
    (pages / "Arp.htm").write_text(ARP_PAGE)
    # the launcher finds the tree itself: only the interpreter's own package paths stay
    env = dict(os.environ)
    kept = [p for p in env.get("PYTHONPATH", "").split(os.pathsep)
            if p and os.path.realpath(p) not in (ROOT, os.path.join(ROOT, "standins"))]
    env["PYTHONPATH"] = os.pathsep.join(kept)
    subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "docscrape"), "--html_path", "pages"],
                   cwd=str(tmp_path), env=env, check=True, timeout=60)
    assert (tmp_path / "ops_schema.py").read_text() == ARP_SCHEMA
