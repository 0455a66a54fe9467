"""The harness script object: the settings of a run, read by the harness
subsections through their section's `parent`."""
import os
from functools import partial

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
    "module",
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

    parent = None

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

    # -- stand-alone runs

    def organize_testbed(self, testbed, mapping_datafile, config_datafile):
        """The configuration testbed of the framework `testbed` (one already
        converted is kept), as `testbed` of this object."""
        from orvane.conf.base.testbed import Testbed as ConfTestbed
        from orvane.conf.utils.converter import Converter

        if not isinstance(testbed, ConfTestbed):
            testbed = Converter.convert_tb(testbed)
        self.testbed = testbed
        return testbed

    def load_orvane_datafiles(self, testbed, mapping_data, trigger_datafile,
                              verification_datafile, pts_datafile, config_data, debug_plugin):
        """Load the trigger and verification datafiles named by path into
        `triggers` and `verifications` of `self` (the running script); an
        empty mapping or None loads none. Uses the `_load` and
        `_validate_datafiles` bound on `self` when it has them."""
        load = getattr(self, "_load", None) or partial(TestScript._load, self)
        self.triggers = load(trigger_datafile, testbed)
        self.verifications = load(verification_datafile, testbed)

    def _validate_datafiles(self, data, source):
        """Each entry maps a name to a mapping; its "devices" is a list and
        its "count" an integer where given."""
        for name, entry in data.items():
            if not isinstance(entry, dict):
                raise ValueError("%s: entry '%s' must be a mapping, not %s"
                                 % (source, name, type(entry).__name__))
            if "devices" in entry and not isinstance(entry["devices"], list):
                raise ValueError("%s: 'devices' of '%s' must be a list" % (source, name))
            if "count" in entry and (not isinstance(entry["count"], int)
                                     or isinstance(entry["count"], bool)):
                raise ValueError("%s: 'count' of '%s' must be an integer" % (source, name))

    def _load(self, datafile, testbed):
        """One trigger or verification datafile (a path), validated; the
        "devices" that name a testbed device by an alias become its name,
        and the keys of each "devices_attributes" that name one become that
        device object."""
        if not datafile:
            return {}
        data = load_datafile(datafile) or {}
        validate = getattr(self, "_validate_datafiles", None) or \
            partial(TestScript._validate_datafiles, self)
        validate(data, datafile)
        devices = getattr(testbed, "devices", {})

        def device(key):
            try:
                return devices[key] if isinstance(key, str) else key
            except KeyError:
                return key

        for entry in data.values():
            if "devices" in entry:
                entry["devices"] = [getattr(device(k), "name", k) for k in entry["devices"]]
            attributes = entry.get("devices_attributes")
            if isinstance(attributes, dict):
                entry["devices_attributes"] = {device(k): v for k, v in attributes.items()}
        return data
