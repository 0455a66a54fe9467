"""Stand-ins the catalogue module relies on: datafile lookup, abstraction
marks, the library checkout writer."""
import os
import sys

import pytest

import library_checkout
from orvane.abstract.token import AbstractToken, LegacyToken
from orvane.libs.sdk.orvane_yamls import datafile


def test_datafile_lookup():
    path = datafile("trigger", "trigger_datafile")
    assert os.path.isfile(path) and path.endswith("trigger_datafile.yaml")
    assert datafile("verification", "verification_datafile.yaml").endswith(
        os.path.join("verifications", "verification_datafile.yaml"))
    with pytest.raises(ValueError, match="Unknown datafile kind 'ops'"):
        datafile("ops", "x")
    with pytest.raises(FileNotFoundError, match="No trigger datafile 'nope.yaml'"):
        datafile("trigger", "nope")


def test_abstraction_marks_of_the_parser_library():
    import orvane.libs.parser as root
    import orvane.libs.parser.kolu as kolu
    import orvane.libs.parser.velox.vx4400 as plat
    assert getattr(root, "__abstract_pkg").order == ["os", "platform"]
    token = getattr(plat, "__abstract_token")
    assert isinstance(token, AbstractToken) and token.matches == {"platform": "vx4400"}
    legacy = getattr(kolu, "__abstract_token")
    assert legacy.matches is None and isinstance(legacy.legacy, LegacyToken)
    assert legacy.legacy.val == "kolu"


def test_checkout_writer(tmp_path):
    co = library_checkout.write_checkout(tmp_path, modules=5, classes=3, commands=1, levels=1,
                                         width=2, missing=("ops",), src=False, style="bitbucket")
    assert sorted(co.locations) == ["apis", "clean", "ops", "parsers"]
    assert not os.path.exists(os.path.join(co.locations["ops"], "orvane.libs.ops-1.0.dist-info"))
    assert os.path.isfile(os.path.join(co.locations["parsers"], "orvane.libs.parser-1.0.dist-info",
                                       "METADATA"))
    assert co.locations["parsers"].endswith(os.path.join("pkgs", "parser-pkg", "lib"))
    assert len(co.modules["parsers"]) == 5 and len(co.commands) == 3 * 3
    assert co.modules["clean"] == ["genclean.stages.stages", "genclean.stages.os0.stages",
                                   "genclean.stages.os1.stages"]
    for name in co.modules["parsers"] + co.modules["apis"]:
        rel = name.split(".", 1)[1].replace(".", os.sep) + ".py"
        kind = "parsers" if name.startswith("genparser") else "apis"
        assert os.path.isfile(os.path.join(co.package_dirs[kind], rel)), name
    env = co.env()
    assert env["PYTHONPATH"].split(os.pathsep)[:4] == co.sys_path
    sys.path.insert(0, co.locations["parsers"])
    try:
        import importlib
        mod = importlib.import_module(co.modules["parsers"][0])
        assert getattr(sys.modules["genparser.os0"], "__abstract_token").matches == {"os": "os0"}
        assert mod.ShowFeature0Item0.cli_command == "show feature0 item0"
    finally:
        sys.path.remove(co.locations["parsers"])
        for m in [m for m in sys.modules if m.split(".")[0] == "genparser"]:
            del sys.modules[m]
