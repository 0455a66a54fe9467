"""Saving a device's running configuration to a file."""
import os

from orvane.abstract import Lookup


class Restore(object):

    def save_configuration_to_file(self, device, file_name, default_dir):
        """Run the device's snapshot command and write its output to
        `default_dir` + `file_name`. The name is a bare file name (no path
        separator), the folder an existing one."""
        from orvane.libs import sdk

        name = os.fspath(file_name)
        if os.sep in name or (os.altsep and os.altsep in name) or name in ("", ".", ".."):
            raise ValueError("'%s' is not a bare file name" % (name,))
        if not isinstance(default_dir, str) or not os.path.isdir(default_dir):
            raise ValueError("no folder to save the configuration into: %r" % (default_dir,))
        abstract = Lookup.from_device(device, packages={"sdk": sdk})
        command = abstract.sdk.libs.abstracted_libs.configure_snapshot_command.\
            ConfigureSnapshotCommand().command
        if not command:
            raise ValueError("device '%s' has no configuration snapshot command" % device.name)
        output = device.execute(command)
        path = default_dir + name
        with open(path, "w", encoding="utf-8") as f:
            f.write(output)
        return path
