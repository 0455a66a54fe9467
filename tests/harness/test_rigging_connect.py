"""connect: opening the mapped devices' connections, in parallel or one
after another, learning management interfaces, and the summary box."""
import ipaddress
import threading

import pytest

from kestro import results
from kestro.trelvo import CommonSetup, run_subsection
import orvane.harness._rigging as rig
from rigging_helpers import box, box_texts, capture, rig_lines

NOT_ESTABLISHED = "Connection to this device has not been established - This is expected"
POINTER = "\nInformation about devices and connections can be found in the Testbed file and Mapping datafile"


def connected_by(calls, name):
    def fake(device, pool_size, netconf_pool_size, info):
        calls.append((device.name, pool_size, netconf_pool_size, threading.get_ident()))
        info["connected"] = [(name, "via-" + device.name, pool_size)]
    return fake


@pytest.fixture
def calls(monkeypatch):
    seen = []
    monkeypatch.setattr(rig, "connect_device", connected_by(seen, "cli"))
    return seen


def test_real_connections_in_parallel(setup_section, testbed, caplog):
    capture(caplog)
    assert run_subsection(setup_section, rig.connect) is results.Passed
    r1, r2, r10 = (testbed.devices[n] for n in ("R1", "R2", "R10"))
    assert r1.is_connected("vty") and r2.is_connected("vty") and r2.is_connected("nc")
    assert not testbed.devices["TG1"].is_connected("tgn")
    assert (r1.management_interface, r2.management_interface, r10.management_interface) == ("mgmt0", "mgmt0", None)

    lines = rig_lines(caplog)
    assert lines[:3] == [
        "This subsection is not supported for TGN device 'TG1'",
        "Connect to all the devices described in the 'Mapping Datafile' and 'Testbed file': R2, R1, R10",
        "For more information visit Orvane connection section documentation: "
        "https://docs.example/harness/user/gettingstarted.html#set-up\n",
    ]
    assert "Device 'R1' management interface is 'mgmt0'" in lines
    assert "Device 'R10' does not have a management interface configured which could be found" in lines
    assert lines[-2:] == ["\n", POINTER]
    assert box(caplog) == [
        ("info", "Connection Summary"),
        ("info", "* Summary for device: R1"),
        ("info", "- Connected with alias 'vty' using connection 'vty'"),
        ("info", "* Summary for device: R10"),
        ("info", "- Connected with alias 'vty' using connection 'vty' with '2' connection pool"),
        ("info", "* Summary for device: R2"),
        ("info", "- Connected with alias 'vty' using connection 'vty'"),
        ("info", "* Summary for device: R2"),
        ("info", "- Connected with alias 'nc' using connection 'nc' with '2' connection pool"),
        ("info", "* Summary for device: TG1"),
        ("info", "- " + NOT_ESTABLISHED),
    ]


def test_parallel_workers_run_together_one_thread_per_key(script, testbed, monkeypatch):
    barrier = threading.Barrier(3, timeout=10)
    threads = []

    def meet(device, pool_size, netconf_pool_size, info):
        barrier.wait()  # all three workers are running at once
        threads.append(threading.get_ident())
        info["connected"] = []

    sizes = []

    class Pool(rig.ThreadPoolExecutor):
        def __init__(self, max_workers):
            sizes.append(max_workers)
            super().__init__(max_workers=max_workers)

    monkeypatch.setattr(rig, "connect_device", meet)
    monkeypatch.setattr(rig, "ThreadPoolExecutor", Pool)
    rig.connect(CommonSetup(parent=script), testbed, None)
    assert sizes == [3] and len(set(threads)) == 3 and threading.get_ident() not in threads


def test_sequential_mode_runs_in_the_calling_thread_in_table_order(setup_section, calls, monkeypatch):
    def no_pool(*a, **k):
        raise AssertionError("no thread pool in sequential mode")

    monkeypatch.setattr(rig, "ThreadPoolExecutor", no_pool)
    assert run_subsection(setup_section, rig.connect, parallel=False) is results.Passed
    me = threading.get_ident()
    assert calls == [("R2", None, 2, me), ("R1", None, None, me), ("R10", 2, None, me)]


def test_no_pool_and_no_worker_without_devices(script, testbed, calls, monkeypatch, caplog):
    capture(caplog)
    monkeypatch.setattr(rig, "ThreadPoolExecutor", None)  # calling it would fail
    script.mapping_data = {"devices": {"TG1": {}}}
    assert rig.connect(CommonSetup(parent=script), testbed, None) is None
    assert calls == []
    assert rig_lines(caplog)[1] == "Connect to all the devices described in the 'Mapping Datafile' and 'Testbed file': "
    assert box_texts(caplog) == ["Connection Summary", "* Summary for device: TG1", "- " + NOT_ESTABLISHED]
    caplog.clear()
    script.mapping_data = {"devices": {}}
    rig.connect(CommonSetup(parent=script), testbed, None)
    assert box_texts(caplog) == ["Connection Summary"]


def test_connection_task_is_a_new_closure_per_call(script, testbed, monkeypatch):
    tasks = []

    class Pool(object):
        def __init__(self, max_workers):
            pass

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

        def map(self, fn, keys):
            tasks.append((fn, list(keys)))
            return iter(())

    monkeypatch.setattr(rig, "ThreadPoolExecutor", Pool)
    monkeypatch.setattr(rig, "connect_device", connected_by([], "cli"))
    for _ in range(2):
        rig.connect(CommonSetup(parent=script), testbed, None)
    (t1, keys), (t2, _) = tasks
    assert t1 is not t2 and keys == ["R2", "R1", "R10"]
    import inspect
    assert t1.__name__ == "connection_task" and t1.__qualname__ == "connect.<locals>.connection_task"
    assert str(inspect.signature(t1)) == "(dev)" and t1.__module__ == "orvane.harness._rigging"
    t1(dev="R1")
    t1("R10")
    assert testbed.devices["R1"].management_interface == "mgmt0"
    assert testbed.devices["R10"].management_interface is None
    with pytest.raises(TypeError, match=r"^connect\.<locals>\.connection_task\(\) missing 1 required positional argument: 'dev'$"):
        t1()
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        t1("R1", "R2")


@pytest.mark.parametrize("parallel", [True, False])
def test_failures_report_the_first_one_and_jump_to_cleanup(setup_section, monkeypatch, caplog, parallel):
    capture(caplog)
    r1_failed = threading.Event()

    def failing(device, pool_size, netconf_pool_size, info):
        if device.name == "R2":
            if parallel:  # R1's failure is recorded first
                assert r1_failed.wait(10)
                threading.Event().wait(0.3)
            raise RuntimeError("R2 refused")
        if device.name == "R1":
            r1_failed.set()
            raise ConnectionError("R1 unreachable")
        info["connected"] = [("cli", "vty", None)]

    monkeypatch.setattr(rig, "connect_device", failing)
    assert run_subsection(setup_section, rig.connect, parallel=parallel) is results.Errored
    first, other = ("R1", "R2") if parallel else ("R2", "R1")
    assert setup_section.reason == "Failed to establish connection to %s. Please check summary table for details" % first
    assert setup_section.goto == ["common_cleanup"]
    remaining = ", ".join(k for k in ("R2", "R1", "R10", "TG1") if k != first)
    text = {"R1": "R1 unreachable", "R2": "R2 refused"}
    assert box(caplog) == [
        ("info", "Connection Summary"),
        ("info", "* Summary for device: %s" % first),
        ("error", "- Failed to establish connection, %s. Scroll up for tracebacks." % text[first]),
        ("info", "* Summary for devices: '%s'" % remaining),
        ("info", "- Didn't try to establish connection due to failure in establishing connection "
                 "with one of the required devices '%s'" % first),
    ]
    tracebacks = rig_lines(caplog, "ERROR")
    assert len(tracebacks) == 2
    for tb in tracebacks:
        assert tb.startswith("Traceback (most recent call last):") and "in failing" in tb
    assert any(tb.endswith("RuntimeError: R2 refused\n") for tb in tracebacks)
    assert any(tb.endswith("ConnectionError: R1 unreachable\n") for tb in tracebacks)
    assert rig_lines(caplog)[-1] == POINTER
    banners = [line for line in rig_lines(caplog) if "Identifying device" in line]
    assert len(banners) == 1 and "'R10'" in banners[0]


def test_uncaught_worker_errors_are_logged_and_stay_in_parallel_tasks(script, testbed, calls, caplog):
    capture(caplog)
    testbed.devices["R1"].connections = None  # the interface lookup fails after connecting
    script.mapping_data["devices"]["R10"] = "not a mapping"  # fails before the information is stored
    section = CommonSetup(parent=script)
    assert run_subsection(section, rig.connect) is results.Passed
    errors = rig_lines(caplog, "ERROR")
    assert len(errors) == 2
    assert any("TypeError: 'NoneType' object is not iterable" in e for e in errors)
    assert any("AttributeError: 'str' object has no attribute 'get'" in e for e in errors)
    texts = box_texts(caplog)
    assert texts[texts.index("* Summary for device: R1") + 1] == "- Connected with alias 'cli' using connection 'via-R1'"
    assert texts[texts.index("* Summary for device: R10") + 1] == "- " + NOT_ESTABLISHED


def test_non_mapping_entry_raises_in_sequential_mode(script, testbed, calls, caplog):
    capture(caplog)
    script.mapping_data["devices"]["R1"] = ["not", "a", "mapping"]
    with pytest.raises(AttributeError, match="'list' object has no attribute 'get'"):
        rig.connect(CommonSetup(parent=script), testbed, None, parallel=False)
    assert [c[0] for c in calls] == ["R2"]
    assert len(rig_lines(caplog, "ERROR")) == 1 and box(caplog) == []


def test_only_connections_and_management_interface_change(script, testbed, monkeypatch):
    monkeypatch.setattr(rig, "connect_device", connected_by([], "cli"))
    before = {n: dict(vars(d)) for n, d in testbed.devices.items()}
    rig.connect(CommonSetup(parent=script), testbed, None)
    for name, device in testbed.devices.items():
        after = dict(vars(device))
        changed = {k for k in set(before[name]) | set(after) if before[name].get(k, KeyError) is not after.get(k, KeyError)}
        unmapped = name == "TG1" or name not in script.mapping_data["devices"]
        assert changed == (set() if unmapped else {"management_interface"}), name


def test_uncaught_worker_error_leaves_sequential_connect(script, testbed, calls, caplog):
    capture(caplog)
    testbed.devices["R2"].connections = {"vty": {"ip": "10.0.0.1"}}  # no `exploded`
    with pytest.raises(AttributeError, match="exploded"):
        rig.connect(CommonSetup(parent=script), testbed, None, parallel=False)
    assert [c[0] for c in calls] == ["R2"]
    (tb,) = rig_lines(caplog, "ERROR")
    assert tb.endswith("AttributeError: 'str' object has no attribute 'exploded'\n")
    assert box(caplog) == []


def test_connect_device_storing_nothing_raises_without_a_box(script, testbed, monkeypatch, caplog):
    capture(caplog)
    monkeypatch.setattr(rig, "connect_device", lambda *a: None)
    with pytest.raises(Exception) as info:
        rig.connect(CommonSetup(parent=script), testbed, None)
    assert type(info.value) is Exception and str(info.value) == "Connection to 'R1' is not successfull"
    assert box(caplog) == []


def test_pool_sizes_in_the_box_and_every_connection_listed(script, testbed, monkeypatch, caplog):
    capture(caplog)

    def two(device, pool_size, netconf_pool_size, info):
        info["connected"] = [("a", "v", 0), ("b", "w", None)]

    monkeypatch.setattr(rig, "connect_device", two)
    script.mapping_data = {"devices": {"R10": {}}}
    rig.connect(CommonSetup(parent=script), testbed, None)
    assert box_texts(caplog) == [
        "Connection Summary",
        "* Summary for device: R10", "- Connected with alias 'a' using connection 'v' with '0' connection pool",
        "* Summary for device: R10", "- Connected with alias 'b' using connection 'w'",
    ]


def test_management_interface_reset_and_learnt_from_the_first_address(script, testbed, calls, caplog):
    capture(caplog)
    r1 = testbed.devices["R1"]
    r1.management_interface = "stale"
    r1.connections = {"console": {"protocol": "telnet"}, "vty": {"ip": ipaddress.ip_address("10.0.0.9")},
                      "alt": {"ip": ipaddress.ip_address("10.1.1.1")}}
    learnt = []
    r1.learn_management = lambda ip: learnt.append(ip)
    script.mapping_data = {"devices": {"R1": {}}}
    rig.connect(CommonSetup(parent=script), testbed, None)
    assert learnt == ["10.0.0.9", "10.1.1.1"] and r1.management_interface is None
    lines = rig_lines(caplog)
    i = lines.index("Device 'R1' does not have a management interface configured which could be found")
    assert lines[i - 1] == "" and lines[i + 1] == "\n"

    learnt.clear()

    def learn(ip):
        learnt.append(ip)
        r1.management_interface = "mgmt0"

    r1.learn_management = learn
    r1.connections = {"console": {}, "vty": {"ip": ipaddress.ip_address("2001:db8::1")}}
    caplog.clear()
    rig.connect(CommonSetup(parent=script), testbed, None)
    assert learnt == ["2001:0db8:0000:0000:0000:0000:0000:0001"]
    lines = rig_lines(caplog)
    i = lines.index("Device 'R1' management interface is 'mgmt0'")
    assert lines[i - 1] == "" and "Identifying device 'R1' management interface" in lines[i - 2]


@pytest.mark.parametrize("mapping_data, error", [
    (None, TypeError),
    ({"device": {}}, KeyError),
    ({"devices": {"R1": {}, "R99": {}}}, KeyError),
])
def test_bad_device_tables_fail_before_any_connection(script, testbed, calls, mapping_data, error):
    script.mapping_data = mapping_data
    with pytest.raises(error):
        rig.connect(CommonSetup(parent=script), testbed, None)
    assert calls == []


def test_module_names_are_read_at_call_time(script, testbed, monkeypatch, caplog):
    capture(caplog)
    boxes = []

    class Box(object):
        def __init__(self, title, width):
            boxes.append((title, width))

        def summarize_section(self, message, device=None, level="info", end=True):
            boxes.append((message, device))

        def add_message(self, msg):
            boxes.append(msg)

        def add_sep_line(self):
            pass

        def print(self):
            boxes.append("printed")

    class Log(object):
        def __init__(self):
            self.lines = []

        def info(self, text):
            self.lines.append(("info", text))

        def error(self, text):
            self.lines.append(("error", text))

    log = Log()
    monkeypatch.setattr(rig, "Summary", Box)
    monkeypatch.setattr(rig, "log", log)
    monkeypatch.setattr(rig, "banner", lambda text: "<<%s>>" % text)
    monkeypatch.setattr(rig, "format_exc", lambda: "formatted")
    monkeypatch.setattr(rig, "EXCLUDED_DEVICE_TYPES", ["router"])

    def flaky(device, pool_size, netconf_pool_size, info):
        if device.name == "TG1":
            raise RuntimeError("tg down")

    monkeypatch.setattr(rig, "connect_device", flaky)
    section = CommonSetup(parent=script)
    assert run_subsection(section, rig.connect, parallel=False) is results.Errored
    assert log.lines[:3] == [("info", "This subsection is not supported for TGN device '%s'" % n) for n in ("R2", "R1", "R10")]
    assert ("error", "formatted") in log.lines
    assert boxes[0] == ("Connection Summary", 150) and boxes[-1] == "printed"
    assert section.reason.startswith("Failed to establish connection to TG1")
    assert not [r for r in caplog.records if r.name == "orvane.harness._rigging"]

    monkeypatch.setattr(rig, "EXCLUDED_DEVICE_TYPES", [])
    monkeypatch.setattr(rig, "connect_device", connected_by([], "x"))
    rig.connect(CommonSetup(parent=script), testbed, None)
    assert ("info", "<<Identifying device 'TG1' management interface>>") in log.lines
