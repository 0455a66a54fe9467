"""The revisions record, its file and the job-runner plug-in."""
import argparse
import inspect
import logging
import multiprocessing
import os
import textwrap

import pytest
import yaml

from kestro.runvel.plugins.bases import BasePlugin
from kestro.runvel.runner import run_job
from orvane.abstract import plugin as pl
from orvane.abstract.package import AbstractTree
from orvane.abstract.plugin import AbstractPlugin, abstract_plugin, fix_loaded_packages

U1, U2 = "|vexa||||||1", "|vexa|n7k|||||2"


# ---------------------------------------------------------------- fix_loaded_packages

def test_documented_example():
    record = {"default_revision": "latest", "version": 1,
              "features": {("parser", "show version", U1): True}}
    assert fix_loaded_packages(loaded_packages=record) == {
        "default_revision": "latest", "version": 1,
        "features": {"parser": {"commands": {"show version": [U1]}}}}
    assert fix_loaded_packages.__doc__.startswith(
        "Fixes the loaded packages dictionary to be yaml serializable")
    assert list(inspect.signature(fix_loaded_packages).parameters) == ["loaded_packages"]


class Sub(dict):
    pass


inner_list = [{"nested": {"x": 1}}]


@pytest.mark.parametrize("record, expected", [
    ({}, {}),
    ({("a", "b"): 1, ("a", "b", "c", "d"): 2}, {("a", "b"): 1, ("a", "b", "c", "d"): 2}),
    ({"l": inner_list, "s": "x", "n": 3, "z": None}, {"l": inner_list, "s": "x", "n": 3, "z": None}),
    ({("p", "cmd", U1): 1, ("p", "cmd", U2): 0, ("p", "other", U1): None},
     {"p": {"commands": {"cmd": [U1, U2], "other": [U1]}}}),
    # a plain key first: the tuple keys add to its copy, duplicates kept
    ({"p": {"commands": {"cmd": [U1]}}, ("p", "cmd", U1): 1, ("p", "cmd", U2): 1},
     {"p": {"commands": {"cmd": [U1, U1, U2]}}}),
    # a plain key later replaces what the tuple keys built
    ({("p", "cmd", U1): 1, "p": {"commands": {"cmd": [U2]}}}, {"p": {"commands": {"cmd": [U2]}}}),
    ({("f", "c", "u"): {"k": Sub(a=1)}}, {("f", "c", "u"): {"k": {"a": 1}}}),
], ids=["empty", "short-long-tuples", "plain-values", "grouping", "plain-first", "plain-later",
        "tuple-with-mapping"])
def test_regrouping(record, expected):
    before = repr(record)
    got = fix_loaded_packages(record)
    assert got == expected and type(got) is dict
    assert repr(record) == before  # input untouched
    if "l" in record:
        assert got["l"] is inner_list  # carried over as is, not converted


def test_nested_mappings_become_plain_dicts():
    got = fix_loaded_packages(Sub(top=Sub(mid=Sub(leaf=1))))
    assert type(got["top"]) is dict and type(got["top"]["mid"]) is dict


@pytest.mark.parametrize("record", [
    None,
    {"p": "text", ("p", "cmd", U1): 1},
    {"p": {"commands": "text"}, ("p", "cmd", U1): 1},
    {"p": {"commands": {"cmd": "text"}}, ("p", "cmd", U1): 1},
])
def test_regrouping_over_foreign_values_fails(record):
    with pytest.raises(AttributeError):
        fix_loaded_packages(record)


def _record_uses(features, uids):
    for uid in uids:
        features[("parser", "show version", uid)] = True


def test_manager_dict_written_by_task_processes():
    ctx = multiprocessing.get_context("fork")
    with ctx.Manager() as manager:
        record = manager.dict(default_revision=None, version=1)
        record["features"] = manager.dict()
        features = record["features"]
        procs = [ctx.Process(target=_record_uses, args=(features, [u])) for u in (U1, U2)]
        for p in procs:
            p.start()
        for p in procs:
            p.join()
        got = fix_loaded_packages(record)
        assert sorted(got["features"]["parser"]["commands"]["show version"]) == sorted([U1, U2])
        assert got["version"] == 1 and got["default_revision"] is None
        assert type(got["features"]) is dict
        assert len(record["features"]) == 2  # proxy untouched


# ---------------------------------------------------------------- plug-in class and options

def test_declaration_and_class():
    entry = abstract_plugin["plugins"]["AbstractPlugin"]
    assert list(abstract_plugin) == ["plugins"]
    assert list(entry) == ["class", "enabled", "kwargs", "module", "name"]
    assert entry["class"] is AbstractPlugin and entry["enabled"] is True and entry["kwargs"] == {}
    assert (entry["module"], entry["name"]) == ("orvane.abstract.plugin", "AbstractPlugin")
    assert issubclass(AbstractPlugin, BasePlugin) and AbstractPlugin.__bases__ == (BasePlugin,)
    assert "__init__" not in vars(AbstractPlugin)
    assert AbstractPlugin.configure_parser.__self__ is AbstractPlugin

    class Mine(AbstractPlugin):
        pass

    assert Mine.configure_parser.__self__ is Mine and Mine().configure_parser.__self__ is Mine
    assert pl.logger.name == "orvane.abstract.plugin"


@pytest.mark.parametrize("legacy, names", [
    (False, ["--abstract-file", "--abstract-revision", "--abstract-save-to-job-folder"]),
    (True, ["-abstract_file", "-abstract_revision", "-abstract_save_to_job_folder"]),
])
def test_options(legacy, names):
    parser = argparse.ArgumentParser()
    group = AbstractPlugin.configure_parser(parser, legacy_cli=legacy)
    assert group.title == "Abstract"
    actions = {a.dest: a for a in group._group_actions}
    f, r, s = (actions[d] for d in ("abstract_packages", "abstract_revision",
                                    "abstract_save_to_job_folder"))
    assert [f.option_strings, r.option_strings, s.option_strings] == [[n] for n in names]
    assert (f.type, f.metavar, f.help) == (str, "", "Specify revisions file location")
    assert (r.type, r.metavar, r.help) == (str, ["latest", "earliest", "<any>"],
                                           "Use initial implementation of packages")
    assert isinstance(s, argparse._StoreTrueAction)
    assert s.help == "Saves abstract revisions file to job folder for automatic discovery"
    assert vars(parser.parse_args([])) == {"abstract_packages": None, "abstract_revision": None,
                                           "abstract_save_to_job_folder": False}
    args = parser.parse_args([names[0], "x.abstract", names[1], "earliest", names[2]])
    assert (args.abstract_packages, args.abstract_revision, args.abstract_save_to_job_folder) == \
        ("x.abstract", "earliest", True)
    other = ["--abstract-file"] if legacy else ["-abstract_file"]
    with pytest.raises(SystemExit):
        parser.parse_args(other + ["x"])
    assert names[1] + " ['latest', 'earliest', '<any>']" in parser.format_help()


# ---------------------------------------------------------------- jobs

@pytest.fixture
def record(monkeypatch):
    rec = {}
    monkeypatch.setattr(AbstractTree, "loaded_packages", rec)
    return rec


@pytest.fixture
def job(tmp_path):
    """A job file that records the commands it was asked to use."""
    folder = tmp_path / "jobs"
    folder.mkdir()
    path = folder / "nightly.py"
    path.write_text(textwrap.dedent("""
        from orvane.abstract.package import AbstractTree

        USES = []

        def main(runtime):
            record = AbstractTree.loaded_packages
            features = record.setdefault("features", {})
            for use in USES:
                features[use] = True
            return dict(record)
    """))
    return path


def run(job, tmp_path, *argv, name="run"):
    return run_job(str(job), argv, plugins=[abstract_plugin], directory=str(tmp_path / name))


def saved(path):
    with open(path) as f:
        return yaml.load(f, Loader=yaml.SafeLoader)


def make_plugin(job, directory, name="nightly", **options):
    """A plug-in as the runner sets it up, without running a job."""
    args = dict(abstract_packages=None, abstract_revision=None, abstract_save_to_job_folder=False)
    args.update(options)
    plugin = AbstractPlugin()
    plugin.runtime = argparse.Namespace(job=argparse.Namespace(name=name, file=str(job)),
                                        directory=str(directory), args=argparse.Namespace(**args))
    return plugin


def test_run_writes_the_record_beside_the_run(job, tmp_path, record, caplog):
    record.update(version=1, features={("parser", "show version", U1): True})
    caplog.set_level(logging.DEBUG, logger="orvane.abstract.plugin")
    rt = run(job, tmp_path)
    out = os.path.join(rt.directory, "nightly.abstract")
    assert saved(out) == {"default_revision": "latest", "version": 1,
                          "features": {"parser": {"commands": {"show version": [U1]}}}}
    text = open(out).read()
    assert text == yaml.dump(saved(out))  # block style, sorted keys
    assert [r.getMessage() for r in caplog.records] == ["Saving Abstract Tree...", text,
                                                       "Abstract Tree saved"]
    assert [r.levelname for r in caplog.records] == ["INFO", "DEBUG", "INFO"]
    assert not (job.parent / "nightly.abstract").exists()
    assert sorted(os.listdir(rt.directory)) == ["nightly.abstract"]  # no temporary left


def test_filename_uses_the_text_of_the_job_name(tmp_path, record):
    plugin = make_plugin(tmp_path / "job.py", tmp_path, name=42)
    plugin.pre_job()
    assert plugin.FILENAME == "42.abstract"
    plugin.post_job()
    assert saved(tmp_path / "42.abstract") == {"default_revision": "latest"}


@pytest.mark.parametrize("argv, stored, expected", [
    ([], "earliest", "earliest"),
    ([], "", ""),
    ([], None, "latest"),
    (["--abstract-revision", "rev7"], "earliest", "rev7"),
    (["--abstract-revision", ""], "earliest", "earliest"),
])
def test_default_revision(job, tmp_path, record, argv, stored, expected):
    given = tmp_path / "given.abstract"
    given.write_text(yaml.dump({"default_revision": stored}))
    rt = run(job, tmp_path, "--abstract-file", str(given), *argv)
    assert saved(os.path.join(rt.directory, "nightly.abstract"))["default_revision"] == expected


def test_saved_file_is_found_by_the_next_run(job, tmp_path, record, caplog):
    record["features"] = {("parser", "show version", U1): True}
    run(job, tmp_path, "--abstract-save-to-job-folder", "--abstract-revision", "earliest", name="one")
    beside = job.parent / "nightly.abstract"
    assert saved(beside)["features"]["parser"]["commands"]["show version"] == [U1]

    record.clear()
    caplog.set_level(logging.INFO, logger="orvane.abstract.plugin")
    rt = run(job, tmp_path, name="two")
    assert "Found nightly.abstract alongside job file; Using it" in caplog.messages
    # the job saw the merged record (the regrouped features replace the entry)
    assert rt.result["default_revision"] == "earliest"
    assert rt.result["features"] == {"parser": {"commands": {"show version": [U1]}}}
    assert saved(os.path.join(rt.directory, "nightly.abstract"))["default_revision"] == "earliest"


@pytest.mark.parametrize("empty_option", [False, True])
def test_given_file_wins_over_the_one_beside_the_job(job, tmp_path, record, caplog, empty_option):
    (job.parent / "nightly.abstract").write_text(yaml.dump({"default_revision": "beside"}))
    given = tmp_path / "given.abstract"
    given.write_text(yaml.dump({"default_revision": "given", "extra": [1, 2]}))
    caplog.set_level(logging.INFO, logger="orvane.abstract.plugin")
    argv = ["--abstract-file", ""] if empty_option else ["--abstract-file", str(given)]
    rt = run(job, tmp_path, *argv)
    if empty_option:
        assert rt.result["default_revision"] == "beside"
        assert caplog.messages[0].startswith("Found ")
    else:
        assert rt.result["default_revision"] == "given" and rt.result["extra"] == [1, 2]
        assert not any(m.startswith("Found ") for m in caplog.messages)


def test_merge_is_shallow(job, tmp_path, record):
    record.update(keep="me", features={"old": {"commands": {}}})
    given = tmp_path / "given.abstract"
    given.write_text(yaml.dump({"features": {"new": {"commands": {"c": ["u"]}}}}))
    rt = run(job, tmp_path, "--abstract-file", str(given))
    assert rt.result["keep"] == "me" and rt.result["features"] == {"new": {"commands": {"c": ["u"]}}}


def test_no_file_anywhere_loads_nothing(job, tmp_path, record, caplog):
    caplog.set_level(logging.INFO, logger="orvane.abstract.plugin")
    rt = run(job, tmp_path)
    assert rt.result == {"features": {}}
    assert caplog.messages == ["Saving Abstract Tree...", "Abstract Tree saved"]


def test_empty_file_holds_no_record(job, tmp_path, record):
    record["version"] = 3
    given = tmp_path / "empty.abstract"
    given.write_text("")
    rt = run(job, tmp_path, "--abstract-file", str(given))
    assert rt.result == {"version": 3, "features": {}}


@pytest.mark.parametrize("content, error", [
    ("- a\n- b\n", ValueError),
    ("just text\n", ValueError),
    ("a: !!python/object/apply:os.system ['true']\n", yaml.YAMLError),
    ("a: [unclosed\n", yaml.YAMLError),
])
def test_unreadable_files_fail_and_leave_the_record(job, tmp_path, record, content, error):
    record["version"] = 1
    given = tmp_path / "bad.abstract"
    given.write_text(content)
    with pytest.raises(error):
        run(job, tmp_path, "--abstract-file", str(given))
    assert record == {"version": 1}


def test_missing_given_file(job, tmp_path, record):
    with pytest.raises(FileNotFoundError):
        run(job, tmp_path, "--abstract-file", str(tmp_path / "nope.abstract"))


def test_odd_keys_and_values_still_read_back_safely(job, tmp_path, record):
    record.update({("two", "items"): 1, ("f", "c", "u"): {"k": (1, 2)}, "t": ("a", "b")})
    rt = run(job, tmp_path, "--abstract-save-to-job-folder", name="one")
    data = saved(os.path.join(rt.directory, "nightly.abstract"))
    assert data == {"('two', 'items')": 1, "('f', 'c', 'u')": {"k": [1, 2]}, "t": ["a", "b"],
                    "default_revision": "latest", "features": {}}
    record.clear()
    rt = run(job, tmp_path, name="two")  # the next run reads it back without error
    assert rt.result["t"] == ["a", "b"]


def test_proxies_inside_values_are_written_as_their_contents(job, tmp_path, record):
    with multiprocessing.Manager() as manager:
        record.update(lst=manager.list([1, 2]), inlist=[manager.dict(a=1)])
        rt = run(job, tmp_path)
        data = saved(os.path.join(rt.directory, "nightly.abstract"))
    assert data["lst"] == [1, 2] and data["inlist"] == [{"a": 1}]


def test_failed_dump_keeps_the_previous_file(job, tmp_path, record):
    rt = run(job, tmp_path, name="same")
    out = os.path.join(rt.directory, "nightly.abstract")
    before = open(out).read()
    record["bad"] = object()
    with pytest.raises(yaml.representer.RepresenterError):
        run(job, tmp_path, name="same")
    assert open(out).read() == before
    assert os.listdir(rt.directory) == ["nightly.abstract"]


def test_unwritable_run_directory_skips_the_job_folder_copy(job, tmp_path, record, caplog):
    caplog.set_level(logging.INFO, logger="orvane.abstract.plugin")
    plugin = make_plugin(job, tmp_path / "missing", abstract_save_to_job_folder=True)
    plugin.pre_job()
    with pytest.raises(FileNotFoundError):
        plugin.post_job()
    assert not (job.parent / "nightly.abstract").exists()
    assert caplog.messages == ["Saving Abstract Tree..."]


def test_job_file_in_the_run_directory(tmp_path, record, job):
    rundir = job.parent
    rt = run_job(str(job), ["--abstract-save-to-job-folder"], plugins=[abstract_plugin],
                 directory=str(rundir))
    assert saved(os.path.join(rt.directory, "nightly.abstract")) == {
        "default_revision": "latest", "features": {}}
    assert sorted(os.listdir(rundir)) == ["nightly.abstract", "nightly.py"]


def test_broken_pipe_is_a_warning(job, tmp_path, monkeypatch, caplog):
    manager = multiprocessing.Manager()
    monkeypatch.setattr(AbstractTree, "loaded_packages", manager.dict(version=1))
    caplog.set_level(logging.INFO, logger="orvane.abstract.plugin")
    plugin = make_plugin(job, tmp_path, abstract_save_to_job_folder=True)
    plugin.pre_job()
    assert AbstractTree.loaded_packages.items() == [("version", 1)]  # connected
    manager.shutdown()
    assert plugin.post_job() is None
    assert caplog.messages == ["Failed to save Abstract Tree: [Errno 32] Broken pipe"]
    assert caplog.records[0].levelname == "WARNING"
    assert not (tmp_path / "nightly.abstract").exists()


@pytest.mark.parametrize("error", [ConnectionResetError, EOFError, KeyError])
def test_other_record_errors_propagate(job, tmp_path, monkeypatch, error):
    class Failing:
        def items(self):
            raise error("gone")

    monkeypatch.setattr(AbstractTree, "loaded_packages", Failing())
    plugin = make_plugin(job, tmp_path)
    plugin.pre_job()
    with pytest.raises(error):
        plugin.post_job()
    assert os.listdir(tmp_path) == ["jobs"]


def test_runner_imports_the_declared_class_and_legacy_options(job, tmp_path, record):
    by_name = {"plugins": {"AbstractPlugin": {"enabled": True, "kwargs": {},
                                              "module": "orvane.abstract.plugin",
                                              "name": "AbstractPlugin"},
                           "Off": {"enabled": False, "module": "no.such.module"}}}
    rt = run_job(str(job), ["-abstract_save_to_job_folder", "-abstract_revision", "earliest"],
                 plugins=[by_name], directory=str(tmp_path / "run"), legacy_cli=True)
    assert rt.args.abstract_save_to_job_folder is True
    assert saved(job.parent / "nightly.abstract")["default_revision"] == "earliest"
