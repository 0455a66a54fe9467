"""Stand-in for the connection library's log handlers."""
import logging
import os


class VantorFileHandler(logging.Handler):
    """Writes each record to `path` as one appended write (O_APPEND), so it
    can share the file with an appending `logging.FileHandler`: no record
    overwrites another. Mode "w"/"w+" empties the file first."""

    def __init__(self, path, mode="a", encoding="utf-8"):
        super().__init__()
        self.baseFilename = os.path.abspath(os.fspath(path))
        self.encoding = encoding
        flags = os.O_WRONLY | os.O_CREAT | os.O_APPEND | getattr(os, "O_CLOEXEC", 0)
        if "w" in mode:
            flags |= os.O_TRUNC
        self._fd = os.open(self.baseFilename, flags, 0o666)
        self.setFormatter(logging.Formatter("%(asctime)s: %%%(name)s-%(levelname)s: %(message)s"))

    def emit(self, record):
        try:
            data = (self.format(record) + "\n").encode(self.encoding, "replace")
            view = memoryview(data)
            while view:
                view = view[os.write(self._fd, view):]
        except Exception:
            self.handleError(record)

    def __del__(self):
        fd, self._fd = getattr(self, "_fd", None), None
        if fd is not None:
            os.close(fd)

    def close(self):
        self.acquire()
        try:
            if self._fd is not None:
                os.close(self._fd)
                self._fd = None
        finally:
            self.release()
            super().close()
