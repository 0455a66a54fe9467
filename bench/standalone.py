"""The stand-alone runner and the verification container against plain
Python over the same stand-ins.

- iterating an OrvaneStandalones container (default order) of N triggers and
  4 verifications on 3 devices, 4 sections a test case, against a subclass
  whose `sorter`, `_name_expander` and `__iter__` are written in Python (the
  loaders are the compiled ones in both);
- a serial `Verifications` call over M trivial sections against the same
  container with `__call__` and `run` written in Python.

Both sides must give the same answer before they are timed. Prints the time
per run and the ratio, measured in one run.

    /usr/bin/python3 bench/standalone.py [--triggers N] [--sections M]
"""
import argparse
import os
import sys

_here = os.path.dirname(os.path.abspath(__file__))
sys.path[0:1] = [os.path.join(_here, ".."), os.path.join(_here, "..", "standins")]

import time  # noqa: E402
import types  # noqa: E402

from kestro import results  # noqa: E402
from kestro.trelvo import executer  # noqa: E402
from kestro.trelvo.container import TestContainer  # noqa: E402
from orvane.harness import section_finder, standalone  # noqa: E402
from orvane.harness.standalone import OrvaneStandalone, OrvaneStandalones  # noqa: E402

DEVICES = ("R1", "R2", "R3")


def best(fn, repeat=21):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def report(name, ours, theirs, size):
    print("%-52s ours %8.2f ms   python %8.2f ms   python/ours %5.2fx   (%s)"
          % (name, ours * 1e3, theirs * 1e3, theirs / ours, size))


# ---------------------------------------------------------------- stand-ins

class Section(object):
    __slots__ = ("uid", "parameters", "function")

    def __init__(self, uid, parameters):
        self.uid = uid
        self.parameters = parameters
        self.function = None


class Case(object):
    """A test case of four sections, each with its own parameters."""

    def __init__(self, parameters=None, uid=None, parent=None):
        self.uid = uid
        self.parent = parent
        self.uut = parameters["uut"]

    def __iter__(self):
        uut = self.uut
        return iter([Section(n, {"uut": uut}) for n in ("setup", "one", "two", "cleanup")])


class Device(object):
    def __init__(self, name):
        self.name = name
        self.connections = {"vty": {"ip": "10.0.0.1"}}

    def learn_management(self, addresses):
        pass


class Task(object):
    parent = None

    def __init__(self, triggers, verifications):
        self.triggers = triggers
        self.verifications = verifications
        self.parameters = {"testbed": types.SimpleNamespace(devices={d: Device(d) for d in DEVICES})}


# ---------------------------------------------------------------- Python twins

class PyContainer(OrvaneStandalones):
    def _name_expander(self, container, name=None):
        result = []
        if isinstance(container, list):
            for test in container:
                prefix = test.uid
                for section in test:
                    section.uid = "{n}_{s}".format(n=prefix, s=section.uid)
                    result.append(section)
        else:
            prefix = name if name else container.uid
            for section in container:
                section.uid = "{n}_{s}".format(n=prefix, s=section.uid)
                result.append(section)
        return result

    def sorter(self, triggers, verifications, local, order):
        sequence = []
        if not order:
            for trigger in triggers:
                for verification in verifications:
                    sequence.extend(self._name_expander(self._load_verification(verification),
                                                        verification))
                sequence.extend(self._name_expander(self._load_trigger(trigger)))
            for verification in verifications:
                sequence.extend(self._name_expander(self._load_verification(verification),
                                                    verification))
            return sequence
        for item in order:
            if item in triggers:
                sequence.extend(self._name_expander(self._load_trigger(item)))
            elif item in verifications:
                sequence.extend(self._name_expander(self._load_verification(item), item))
            elif item in local:
                sequence.extend(local[item])
            else:
                raise Exception("No idea what is '{i}".format(i=item))
        return sequence

    def __iter__(self):
        local = self._local_sections() if self._cls else {}
        sequence = self.sorter(triggers=self.triggers, verifications=self.verifications,
                               order=self.order, local=local)
        for position, section in enumerate(sequence, 1):
            section.uid = "{s}.{i}".format(s=section.uid, i=position)
        for section in sequence:
            if "uut" in section.parameters:
                self.parameters["uut"] = section.parameters["uut"]
            if "timeout" in section.parameters and \
                    not isinstance(section.parameters["timeout"], standalone.Timeout):
                timeout = section.parameters["timeout"]
                section.parameters["timeout"] = standalone.Timeout(
                    max_time=timeout.get("max_time", 0), interval=timeout.get("interval", 0))
            yield section


def py_run(section):
    try:
        with section:
            executer.execute(section)
    except section_finder.DuplicateIDError:
        section.result = results.Errored.clone(reason="Duplicate Section ID: " + format(section.uid, ""))


class PyVerifications(TestContainer):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.parallel_verifications = kwargs.get("parallel_verifications", False)
        self.__context_type__ = "ParallelVerifications" if self.parallel_verifications \
            else "Verifications"
        self.verifiers = []

    def __iter__(self):
        for verifier in self.verifiers:
            yield verifier

    def __call__(self, **parameters):
        self.parameters.update(parameters)
        for section in self:
            py_run(section)
        self.result = self.reporter.get_section().get("result")


class Trivial(object):
    """A section whose context and run do almost nothing."""

    __slots__ = ("uid", "result", "ran")

    def __init__(self, uid):
        self.uid = uid
        self.result = None
        self.ran = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def __call__(self):
        self.ran += 1


class Reporter(object):
    def get_section(self):
        return {"result": results.Passed}


# ---------------------------------------------------------------- runs

def container_run(n_triggers):
    trigger = {"source": None, "devices": list(DEVICES), "count": 1}
    verification = {"devices": list(DEVICES)}
    task = Task({"T%d" % i: dict(trigger) for i in range(n_triggers)},
                {"V%d" % i: dict(verification) for i in range(4)})

    class Mine(OrvaneStandalone):
        triggers = list(task.triggers)
        verifications = list(task.verifications)
    uut = task.parameters["testbed"].devices["R1"]
    ours = OrvaneStandalones(Mine, uid="c", parameters={"uut": uut}, parent=task)
    theirs = PyContainer(Mine, uid="c", parameters={"uut": uut}, parent=task)
    standalone.load_class = lambda entry, device: Case
    standalone.TestcaseVerificationOps = Case
    a = [s.uid for s in ours]
    b = [s.uid for s in theirs]
    assert a == b and len(a) == (n_triggers * 5 + 4) * len(DEVICES) * 4
    t_ours = best(lambda: list(ours))
    t_theirs = best(lambda: list(theirs))
    report("container iteration (%d triggers, 4 verifications)" % n_triggers, t_ours, t_theirs,
           "%d sections" % len(a))


def verifications_run(n_sections):
    reporter = Reporter()
    ours = section_finder.Verifications(uid="v", reporter=reporter)
    theirs = PyVerifications(uid="v", reporter=reporter)
    ours.verifiers = [Trivial("s%d" % i) for i in range(n_sections)]
    theirs.verifiers = [Trivial("s%d" % i) for i in range(n_sections)]
    ours(a=1)
    theirs(a=1)
    assert [(s.uid, s.result, s.ran) for s in ours.verifiers] == \
        [(s.uid, s.result, s.ran) for s in theirs.verifiers]
    assert ours.result == theirs.result == results.Passed
    t_ours = best(lambda: ours(a=1))
    t_theirs = best(lambda: theirs(a=1))
    report("serial Verifications", t_ours, t_theirs, "%d sections" % n_sections)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--triggers", type=int, default=50)
    parser.add_argument("--sections", type=int, default=1000)
    args = parser.parse_args()
    container_run(args.triggers)
    verifications_run(args.sections)


if __name__ == "__main__":
    main()
