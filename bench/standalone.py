"""The stand-alone runner and the verification container against plain
Python over the same stand-ins.

- iterating an OrvaneStandalones container (default order) of N triggers and
  4 verifications on 3 devices, 4 sections a test case, against a subclass
  whose `sorter`, `_name_expander` and `__iter__` are written in Python (the
  loaders are the compiled ones in both);
- a serial `Verifications` call over M trivial sections against the same
  container with `__call__` and `run` written in Python.

Both sides must give the same answer before they are timed, then take turns.
Prints the best time of --repeat runs and the ratio.

    bash scripts/python bench/standalone.py [--size N (triggers)] [--sections M]
"""
import benchkit  # first: puts the clone on sys.path

import types

from kestro import results
from kestro.trelvo import executer
from kestro.trelvo.container import TestContainer
from orvane.harness import section_finder, standalone
from orvane.harness.standalone import OrvaneStandalone, OrvaneStandalones

DEVICES = ("R1", "R2", "R3")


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

def container_run(n_triggers, repeat):
    benchkit.progress("container iteration, %d triggers and 4 verifications" % n_triggers)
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
    benchkit.same(a, b, "section uids")
    assert len(a) == (n_triggers * 5 + 4) * len(DEVICES) * 4, "unexpected section count"
    t_ours, t_theirs = benchkit.turns([lambda: list(ours), lambda: list(theirs)], repeat, least=0.5)
    benchkit.ratio("container iteration (%d sections)" % len(a), "%d trig" % n_triggers,
                   t_ours, "python", t_theirs)


def verifications_run(n_sections, repeat):
    benchkit.progress("serial Verifications over %d sections" % n_sections)
    reporter = Reporter()
    ours = section_finder.Verifications(uid="v", reporter=reporter)
    theirs = PyVerifications(uid="v", reporter=reporter)
    ours.verifiers = [Trivial("s%d" % i) for i in range(n_sections)]
    theirs.verifiers = [Trivial("s%d" % i) for i in range(n_sections)]
    ours(a=1)
    theirs(a=1)
    benchkit.same([(s.uid, s.result, s.ran) for s in ours.verifiers],
                  [(s.uid, s.result, s.ran) for s in theirs.verifiers], "section results")
    benchkit.same((ours.result, theirs.result), (results.Passed, results.Passed), "container result")
    t_ours, t_theirs = benchkit.turns([lambda: ours(a=1), lambda: theirs(a=1)], repeat, least=0.5)
    benchkit.ratio("serial Verifications", "%d sect" % n_sections, t_ours, "python", t_theirs)


def main():
    args = benchkit.options(__doc__, size=50, repeat=21, sections=1000)
    container_run(args.size, args.repeat)
    verifications_run(args.sections, args.repeat)


if __name__ == "__main__":
    main()
