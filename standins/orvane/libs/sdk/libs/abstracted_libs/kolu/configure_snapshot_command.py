from ..configure_snapshot_command import ConfigureSnapshotCommand as _Generic


class ConfigureSnapshotCommand(_Generic):
    command = "show running-config"
