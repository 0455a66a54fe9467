"""Forge front end against a hand-written Python front end over the same engine.

Run by hand: bash scripts/python bench/forge.py [--size N] [--repeat K]
--size is the row count of the interface table (default 5,000); the check
runs 50 pairs over 2 x size / 5 output lines. Prints, from this one run, the
time of the Python front end over the compiled one (above 1: compiled
faster) and, for each, how the time grows when the input doubles (linear:
~2x).
"""
import benchkit

from orvane.forge import _forge, core  # noqa: E402


class PyDevice:
    def __init__(self, name):
        self.name = name


class PyTabular(core.column_table_result_core_t):
    """The oper_fill_tabular steps for output text, in Python."""

    def __init__(self, device_output, header_fields, index=0, right_justified=False):
        self.entries = {}
        self._device = PyDevice("py_device")
        self.index = [index] if isinstance(index, int) else index
        name = self._device.name
        core.text_to_parse[name] = device_output
        core.text_to_parse[name] = core.text_to_parse[name].replace("\r\n", "\n") + "\n"
        core.column_table_result_core_t.__init__(self, header_fields, None, index, None, None, right_justified,
                                                 None, None, name, "")


class PyCheck:
    """The oper_check parse for output text, in Python."""

    def __init__(self, device_output, device_os, attrvalpairs):
        self.raw_cli, self._device_os, self._errors = device_output, device_os, []
        self._device = PyDevice("py_device")
        order = core._glb_regex_tags[device_os]
        pairs = [p for tag in order for p in attrvalpairs if p[0] == tag]
        if len(pairs) == len(attrvalpairs):
            attrvalpairs = pairs
        self._attributes = [p[0] for p in attrvalpairs]
        self._values = [p[1] for p in attrvalpairs]

    def __bool__(self):
        self._errors = []
        for attr in self._attributes:
            if not core._get_regex(self._device_os, attr):
                return False
        name = self._device.name
        core.text_to_parse[name] = self.raw_cli
        validate, dictio, msg = core._parser_gen_t(self._device_os, self._attributes, self._values, False, name,
                                                   False)._parser_validate()
        return bool(validate)


def interface_table(rows):
    lines = ["Interface            Status   Vlan   InPkts       OutPkts\r"]
    for i in range(rows):
        lines.append("Ethernet1/{:<10} {:<8} {:<5} {:>7} {:>13}\r".format(i, "up" if i % 3 else "down", i % 4094,
                                                                           i * 37, i * 101))
    return "\n".join(lines) + "\n"


def check_output(lines, pairs):
    """`lines` lines of filler with one value line every lines // pairs lines."""
    out = []
    step = lines // pairs
    for i in range(lines):
        if i % step == 0 and i // step < pairs:
            out.append("  counter{} value is {}".format(i // step, i))
        else:
            out.append("  filler line {} with some text".format(i))
    return "\n".join(out) + "\n"


def compare(what, size, py_fn, c_fn, py_fn2, c_fn2, repeat):
    benchkit.progress(what)
    tp, tc = benchkit.best(py_fn, repeat), benchkit.best(c_fn, repeat)
    tp2, tc2 = benchkit.best(py_fn2, repeat), benchkit.best(c_fn2, repeat)
    benchkit.ratio(what, size, tc, "python", tp)
    print("%s: doubling the input: python %4.2fx, compiled %4.2fx" % (what, tp2 / tp, tc2 / tc))


def main():
    args = benchkit.options(__doc__, size=5000)
    rows, repeat = args.size, args.repeat
    headers = ["Interface", "Status", "Vlan", "InPkts", "OutPkts"]
    t1, t2 = interface_table(rows), interface_table(2 * rows)
    c = _forge.oper_fill_tabular(device_output=t1, header_fields=headers, right_justified=True)
    p = PyTabular(t1, headers, right_justified=True)
    benchkit.same(c.entries, p.entries, "oper_fill_tabular entries")
    benchkit.same(len(c.entries), rows, "oper_fill_tabular row count")
    compare("oper_fill_tabular, interface table rows", rows,
            lambda: PyTabular(t1, headers, right_justified=True),
            lambda: _forge.oper_fill_tabular(device_output=t1, header_fields=headers, right_justified=True),
            lambda: PyTabular(t2, headers, right_justified=True),
            lambda: _forge.oper_fill_tabular(device_output=t2, header_fields=headers, right_justified=True),
            repeat)

    tags = ["counter{}".format(i) for i in range(50)]
    _forge.extend({"bench": {t: r"{} value is (\d+)".format(t) for t in tags}}, None, {"bench": tags})
    lines = max(100, 2 * rows // 5) // 50 * 50
    step = lines // 50
    out1, out2 = check_output(lines, 50), check_output(2 * lines, 50)
    pairs1 = [(t, str(i * step)) for i, t in reversed(list(enumerate(tags)))]
    pairs2 = [(t, str(i * 2 * step)) for i, t in reversed(list(enumerate(tags)))]
    chk = _forge.oper_check(device_output=out1, device_os="bench", attrvalpairs=list(pairs1))
    chk2 = _forge.oper_check(device_output=out2, device_os="bench", attrvalpairs=list(pairs2))
    py1, py2 = PyCheck(out1, "bench", pairs1), PyCheck(out2, "bench", pairs2)
    benchkit.same(bool(chk()), bool(py1), "oper_check")
    benchkit.same(bool(chk()), True, "oper_check passes")
    benchkit.same(bool(chk2()), bool(py2), "oper_check, doubled input")
    compare("oper_check, 50 pairs, output lines", lines, py1.__bool__, chk, py2.__bool__, chk2, repeat)

    last = "value is %d" % (49 * step)
    bad = _forge.oper_check(device_output=out1.replace(last, "value is 7"), device_os="bench",
                            attrvalpairs=list(pairs1))
    benchkit.same([bool(bad()), "<=== Attribute counter49" in bad.dump()], [False, True], "failed oper_check")
    last2 = "value is %d" % (49 * 2 * step)
    bad2 = _forge.oper_check(device_output=out2.replace(last2, "value is 7"), device_os="bench",
                             attrvalpairs=list(pairs2))
    benchkit.progress("failed oper_check + diagnosis dump")
    t1 = benchkit.best(lambda: (bad(), bad.dump()), repeat)
    t2 = benchkit.best(lambda: (bad2(), bad2.dump()), repeat)
    print("failed oper_check + diagnosis dump, %d lines: compiled %.2f ms; doubling the input: %4.2fx"
          % (lines, t1 * 1e3, t2 / t1))


if __name__ == "__main__":
    main()
