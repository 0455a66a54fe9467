"""A small job runner: plug-in options, pre_job and post_job around a job.

A job file is a Python file with a ``main(runtime)`` function. Plug-ins are
given as declarations, mappings of the form
``{"plugins": {name: {"class": cls, "enabled": True, "kwargs": {}, ...}}}``
(an entry without "class" is imported from its "module" and "name").
"""
import argparse
import importlib
import importlib.util
import os
import time


class Job:
    def __init__(self, name, file):
        self.name = name
        self.file = file


class Runtime:
    """The running job's context handed to plug-ins."""

    def __init__(self, job, directory, args):
        self.job = job
        self.directory = directory
        self.args = args
        self.result = None


def load_plugins(declarations):
    """(class, kwargs) of every enabled plug-in, in declaration order."""
    found = []
    for declaration in declarations:
        for name, entry in declaration.get("plugins", {}).items():
            if not entry.get("enabled", True):
                continue
            cls = entry.get("class")
            if cls is None:
                cls = getattr(importlib.import_module(entry["module"]), entry.get("name", name))
            found.append((cls, dict(entry.get("kwargs") or {})))
    return found


def build_parser(plugins, legacy_cli=False):
    parser = argparse.ArgumentParser(prog="runvel", description="Run a job file.")
    for cls, _ in plugins:
        cls.configure_parser(parser, legacy_cli=legacy_cli)
    return parser


def _load_job(path):
    name = "_runvel_job_" + os.path.splitext(os.path.basename(path))[0]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run_job(job_file, argv=(), plugins=(), directory=None, legacy_cli=False):
    """Run ``main(runtime)`` of ``job_file`` with the declared plug-ins.

    Options in ``argv`` are parsed with the plug-ins' options; the run
    directory is created (default: runinfo/<job>.<time> under the working
    directory). ``post_job`` runs even when the job raises. Returns the
    runtime, with the job's return value in ``result``.
    """
    found = load_plugins(plugins)
    args = build_parser(found, legacy_cli).parse_args(list(argv))
    job_file = os.path.abspath(job_file)
    name = os.path.splitext(os.path.basename(job_file))[0]
    if directory is None:
        stamp = time.strftime("%Y%b%d_%H%M%S")
        directory = os.path.join(os.getcwd(), "runinfo", "%s.%s" % (name, stamp))
    os.makedirs(directory, exist_ok=True)
    runtime = Runtime(Job(name, job_file), directory, args)
    instances = []
    for cls, kwargs in found:
        plugin = cls(**kwargs)
        plugin.runtime = runtime
        instances.append(plugin)
    from kestro import runvel

    shared = runvel.runtime
    before = (shared.job, shared.directory, shared.args)
    shared.job, shared.directory, shared.args = runtime.job, runtime.directory, runtime.args
    try:
        for plugin in instances:
            plugin.pre_job()
        try:
            runtime.result = _load_job(job_file).main(runtime)
        finally:
            for plugin in instances:
                plugin.post_job()
    finally:
        shared.job, shared.directory, shared.args = before
    return runtime
