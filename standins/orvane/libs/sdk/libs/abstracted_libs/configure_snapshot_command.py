"""The command that prints a device's running configuration; a device type
without one keeps `command` None."""


class ConfigureSnapshotCommand(object):
    command = None
