"""Stand-in for the framework's parallel calls: one forked child per call."""
import os
import pickle
import selectors
import traceback

try:
    import dill as _pickler
except ImportError:  # pragma: no cover
    _pickler = pickle


class ChildError(Exception):
    """A child failed with an exception that could not be carried back."""


def _calls(cargs, ckwargs, iargs, ikwargs, kwargs):
    lengths = set()
    if iargs is not None:
        iargs = [tuple(a) if isinstance(a, (list, tuple)) else (a,) for a in iargs]
        lengths.add(len(iargs))
    if ikwargs is not None:
        ikwargs = list(ikwargs)
        lengths.add(len(ikwargs))
    zipped = {k: list(v) for k, v in kwargs.items()}
    lengths.update(len(v) for v in zipped.values())
    if len(lengths) > 1:
        raise ValueError("pcall: iterable arguments differ in length: %s" % sorted(lengths))
    count = lengths.pop() if lengths else 1
    for i in range(count):
        args = tuple(cargs) + (iargs[i] if iargs is not None else ())
        kw = dict(ckwargs or {})
        if ikwargs is not None:
            kw.update(ikwargs[i])
        for k, v in zipped.items():
            kw[k] = v[i]
        yield args, kw


def _dump(obj):
    try:
        return pickle.dumps(obj)
    except Exception:
        return _pickler.dumps(obj)


def _child(target, args, kwargs, wfd):
    try:
        try:
            payload = _dump((True, target(*args, **kwargs)))
        except BaseException as exc:  # carried back to the parent
            try:
                payload = _dump((False, exc))
            except Exception:
                payload = _dump((False, ChildError(traceback.format_exc())))
        view = memoryview(payload)
        while view:
            view = view[os.write(wfd, view):]
    finally:
        os._exit(0)


def pcall(target, *, cargs=(), ckwargs=None, iargs=None, ikwargs=None, **kwargs):
    """Call `target` once per item of the iterable arguments, each call in
    its own forked child; return the results in call order.

    `cargs`/`ckwargs` are passed to every call; `iargs` (one tuple per call),
    `ikwargs` (one mapping per call) and every other keyword (an iterable,
    one item per call) differ from call to call. A child's exception is
    raised again in the parent (the first one, in call order).
    """
    children = []
    for args, kw in _calls(cargs, ckwargs, iargs, ikwargs, kwargs):
        rfd, wfd = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(rfd)
            _child(target, args, kw, wfd)
        os.close(wfd)
        children.append((pid, rfd))

    data = {rfd: bytearray() for _, rfd in children}
    sel = selectors.DefaultSelector()
    for _, rfd in children:
        sel.register(rfd, selectors.EVENT_READ)
    open_fds = len(children)
    while open_fds:
        for key, _ in sel.select():
            chunk = os.read(key.fd, 1 << 16)
            if chunk:
                data[key.fd] += chunk
            else:
                sel.unregister(key.fd)
                os.close(key.fd)
                open_fds -= 1
    sel.close()

    results = []
    failure = None
    for pid, rfd in children:
        _, status = os.waitpid(pid, 0)
        raw = bytes(data[rfd])
        if not raw:
            err = ChildError("child %d ended without a result (status %d)" % (pid, status))
            failure = failure or err
            results.append(None)
            continue
        ok, value = pickle.loads(raw)
        if ok:
            results.append(value)
        else:
            failure = failure or value
            results.append(None)
    if failure is not None:
        raise failure
    return tuple(results)
