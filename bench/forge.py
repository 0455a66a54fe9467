"""Forge front end against a hand-written Python front end over the same engine.

Run by hand: /usr/bin/python3 bench/forge.py
Prints, from this one run, the time of the Python front end divided by the
compiled one (higher is better) and, for each, how the time grows when the
input doubles (linear: ~2x).
"""
import os
import sys
import time

sys.path[:0] = [os.path.join(os.path.dirname(__file__), ".."), os.path.join(os.path.dirname(__file__), "..", "standins")]

from orvane.forge import _forge, core  # noqa: E402
from verdicts import best  # noqa: E402  (bench/verdicts.py)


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


def compare(name, py_fn, c_fn, py_fn2, c_fn2):
    tp, tc = best(py_fn), best(c_fn)
    tp2, tc2 = best(py_fn2), best(c_fn2)
    print("{:<48} python {:8.2f} ms  compiled {:8.2f} ms  ratio {:5.2f}x".format(name, tp * 1e3, tc * 1e3, tp / tc))
    print("{:<48} doubling the input: python {:4.2f}x, compiled {:4.2f}x".format("", tp2 / tp, tc2 / tc))


def main():
    headers = ["Interface", "Status", "Vlan", "InPkts", "OutPkts"]
    t5, t10 = interface_table(5000), interface_table(10000)
    c = _forge.oper_fill_tabular(device_output=t5, header_fields=headers, right_justified=True)
    p = PyTabular(t5, headers, right_justified=True)
    assert c.entries == p.entries and len(c.entries) == 5000
    assert c.entries["Ethernet1/4999"]["OutPkts"] == str(4999 * 101)
    compare("oper_fill_tabular, 5,000-row interface table",
            lambda: PyTabular(t5, headers, right_justified=True),
            lambda: _forge.oper_fill_tabular(device_output=t5, header_fields=headers, right_justified=True),
            lambda: PyTabular(t10, headers, right_justified=True),
            lambda: _forge.oper_fill_tabular(device_output=t10, header_fields=headers, right_justified=True))

    tags = ["counter{}".format(i) for i in range(50)]
    _forge.extend({"bench": {t: r"{} value is (\d+)".format(t) for t in tags}}, None, {"bench": tags})
    out2k, out4k = check_output(2000, 50), check_output(4000, 50)
    pairs2k = [(t, str(i * 40)) for i, t in reversed(list(enumerate(tags)))]
    pairs4k = [(t, str(i * 80)) for i, t in reversed(list(enumerate(tags)))]
    chk = _forge.oper_check(device_output=out2k, device_os="bench", attrvalpairs=list(pairs2k))
    assert chk() and PyCheck(out2k, "bench", pairs2k)
    chk4 = _forge.oper_check(device_output=out4k, device_os="bench", attrvalpairs=list(pairs4k))
    assert chk4()
    py2, py4 = PyCheck(out2k, "bench", pairs2k), PyCheck(out4k, "bench", pairs4k)
    compare("oper_check, 50 pairs on a 2,000-line output", py2.__bool__, chk, py4.__bool__, chk4)

    bad = _forge.oper_check(device_output=out2k.replace("value is 1960", "value is 7"), device_os="bench",
                            attrvalpairs=list(pairs2k))
    assert not bad() and "<=== Attribute counter49" in bad.dump()
    bad4 = _forge.oper_check(device_output=out4k.replace("value is 3920", "value is 7"), device_os="bench",
                             attrvalpairs=list(pairs4k))
    t2 = best(lambda: (bad(), bad.dump()))
    t4 = best(lambda: (bad4(), bad4.dump()))
    print("{:<48} compiled {:8.2f} ms; doubling the input: {:4.2f}x".format(
        "failed oper_check + diagnosis dump, 2,000 lines", t2 * 1e3, t4 / t2))


if __name__ == "__main__":
    main()
