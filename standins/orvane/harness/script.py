"""The harness script object: the settings of a run, read by the harness
subsections through their section's `parent`."""
import os

import yaml

# Run settings the subsections read; each is false until given.
SETTINGS = (
    "url", "filetransfer_protocol", "debug_plugin", "pts_data", "pts_golden_config",
    "verifications", "tgn_keys",
    "tgn_disable_load_configuration", "tgn_disable_assign_ports", "tgn_disable_start_protocols",
    "tgn_disable_regenerate_traffic", "tgn_disable_apply_traffic", "tgn_disable_send_arp",
    "tgn_disable_send_ns", "tgn_disable_start_traffic", "tgn_disable_clear_statistics",
    "tgn_disable_check_traffic_loss", "tgn_disable_tracking_filter", "tgn_disable_port_pair_filter",
    "tgn_disable_profile_clear_stats", "tgn_remove_configuration",
    "tgn_load_configuration_time", "tgn_assign_ports_time", "tgn_protocols_convergence_time",
    "tgn_regenerate_traffic_time", "tgn_apply_traffic_time", "tgn_arp_wait_time",
    "tgn_ns_wait_time", "tgn_steady_state_convergence_time", "tgn_clear_stats_time",
    "tgn_stop_protocols_time", "tgn_stop_traffic_time", "tgn_remove_configuration_time",
    "tgn_view_create_interval", "tgn_view_create_iteration", "tgn_stabilization_interval",
    "tgn_stabilization_iteration",
    "tgn_traffic_outage_tolerance", "tgn_traffic_loss_tolerance", "tgn_traffic_rate_tolerance",
    "tgn_profile_traffic_loss_tolerance", "tgn_profile_rate_loss_tolerance",
    "tgn_check_traffic_streams", "tgn_traffic_streams_data", "tgn_golden_profile",
)


def load_datafile(source):
    """A datafile's content: a path is read with the safe YAML loader, a
    mapping is taken as it is, a false value gives None."""
    if not source:
        return None
    if isinstance(source, dict):
        return source
    with open(os.fspath(source), encoding="utf-8") as f:
        data = yaml.safe_load(f)
    if data is not None and not isinstance(data, dict):
        raise ValueError("%s: a datafile holds a mapping, not %s" % (source, type(data).__name__))
    return data


class TestScript(object):
    """The running script: `testbed`, the loaded `mapping_data` and
    `config_data`, the run settings (`url`, the `tgn_` options, ...) and the
    `parameters` shared by every section.

    The testbed's devices named in the mapping datafile get its `mapping`
    and `context`; names the testbed does not know are left to the
    subsections' own look-ups."""

    def __init__(self, testbed=None, mapping_datafile=None, config_datafile=None,
                 parameters=None, **settings):
        unknown = set(settings) - set(SETTINGS)
        if unknown:
            raise TypeError("unknown script settings: %s" % ", ".join(sorted(unknown)))
        self.testbed = testbed
        self.mapping_data = load_datafile(mapping_datafile)
        self.config_data = load_datafile(config_datafile)
        for name in SETTINGS:
            setattr(self, name, settings.get(name))
        self.parameters = dict(parameters or {})
        if testbed is not None:
            self.parameters.setdefault("testbed", testbed)
            self._map_devices()

    def _map_devices(self):
        devices = (self.mapping_data or {}).get("devices") or {}
        for name, entry in devices.items():
            try:
                device = self.testbed.devices[name]
            except KeyError:
                continue
            if not isinstance(entry, dict):
                continue
            device.mapping = dict(entry.get("mapping") or {})
            device.context = entry.get("context", "cli")
