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


def test_datafile_lookup_searches_the_checkout_folders_first(tmp_path, monkeypatch):
    (tmp_path / "triggers").mkdir()
    (tmp_path / "triggers" / "trigger_datafile.yaml").write_text("{}\n")
    own = datafile("trigger", "velox")
    monkeypatch.setenv("ORVANE_YAMLS_PATH", str(tmp_path))
    assert datafile("trigger", "trigger_datafile") == str(tmp_path / "triggers" /
                                                          "trigger_datafile.yaml")
    assert datafile("trigger", "velox") == own


def test_framework_yaml_loader_include_only_with_extensions(tmp_path):
    import yaml
    from kestro.utils.yaml.loader import Loader
    (tmp_path / "inner.yaml").write_text("x: [1, 2]\n")
    outer = tmp_path / "outer.yaml"
    outer.write_text("a: !include inner.yaml\nb: 1\n")
    assert Loader(enable_extensions=True).safe_load(str(outer)) == {"a": {"x": [1, 2]}, "b": 1}
    with pytest.raises(yaml.constructor.ConstructorError):
        Loader().safe_load(str(outer))
    with pytest.raises(FileNotFoundError):
        Loader(enable_extensions=True).safe_load("")


def test_sdk_catalogue_stand_ins_build():
    # the stand-in SDK's trigger and verification libraries as the catalogue sees them
    from orvane.json import cataloger as c
    (src, _), = c.DATAFILES["triggers"].items()
    b = c.MakeTriggersVerifications(src, "triggers")
    b.make()
    out = b.output
    assert out["testcases"] == ["TriggerShutNoShutBgp", "TriggerClearCounters"]
    assert out["tokens"] == ["kolu", "velox", "vx4400"]
    bgp = out["TriggerShutNoShutBgp"]
    assert sorted(bgp) == ["kolu", "top", "velox"] and "vx4400" in bgp["velox"]
    assert bgp["velox"]["groups"] == ["bgp", "velox"] and bgp["kolu"]["groups"] == ["bgp"]
    assert out["TriggerClearCounters"]["top"]["contribute"] is True
    assert out["TriggerClearCounters"]["kolu"]["contribute"] is True
    (src, _), = c.DATAFILES["verifications"].items()
    v = c.MakeTriggersVerifications(src, "verifications")
    v.make()
    assert v.output["testcases"] == ["Verify_BgpSummary", "Verify_Platform",
                                     "Verify_InterfaceState"]
    assert v.output["Verify_BgpSummary"]["velox"]["exclude"] == ["up_time"]
    assert list(v.output["Verify_Platform"]) == ["velox"]
    assert "schema" in v.output["Verify_InterfaceState"]["top"]
    for extra, text in [("vx9000", "The vx9000 verification_datafile cannot have"),
                        ("renamed", "The class used for 'Verify_Gone' does not exist")]:
        v = c.MakeTriggersVerifications(src, "verifications")
        entry = v.datafile["root_directories"]["parsers"]
        entry["extra_yamls"] = [extra]
        with pytest.raises(Exception, match=text):
            v.make()
