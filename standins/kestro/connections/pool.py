"""Stand-in for the framework's connection pool."""
import contextlib
import threading


class ConnectionPool(object):
    """A fixed set of connections to one device, lent one at a time.

    `factory()` makes one connection; `device` is the framework device the
    pool serves (what parser look-ups receive).
    """

    def __init__(self, device, factory, size=2):
        if size < 1:
            raise ValueError("a pool holds at least one connection")
        self.device = device
        self.size = size
        self._free = [factory() for _ in range(size)]
        self._cond = threading.Condition()

    @contextlib.contextmanager
    def allocate(self, timeout=None):
        with self._cond:
            if not self._cond.wait_for(lambda: self._free, timeout):
                raise TimeoutError("no free connection in the pool")
            conn = self._free.pop()
        try:
            yield conn
        finally:
            with self._cond:
                self._free.append(conn)
                self._cond.notify()

    @property
    def connected(self):
        return all(getattr(c, "connected", True) for c in self._free)

    def disconnect(self):
        """Close every pooled connection."""
        with self._cond:
            for conn in self._free:
                if hasattr(conn, "disconnect"):
                    conn.disconnect()

    def execute(self, *args, **kwargs):
        """Run a command on a free connection of the pool."""
        with self.allocate() as conn:
            return conn.execute(*args, **kwargs)

    def configure(self, *args, **kwargs):
        """Apply configuration on a free connection of the pool."""
        with self.allocate() as conn:
            return conn.configure(*args, **kwargs)
