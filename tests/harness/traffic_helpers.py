"""Reading what the traffic subsections did: steps, calls, results."""
from kestro import results

POINTER = ("For more information visit Orvane traffic section "
           "https://docs.example/userguide/harness/user/traffic.html")

OPTIONS = dict(
    tgn_load_configuration_time=11, tgn_assign_ports_time=12, tgn_protocols_convergence_time=13,
    tgn_regenerate_traffic_time=14, tgn_apply_traffic_time=15, tgn_arp_wait_time=16,
    tgn_ns_wait_time=17, tgn_steady_state_convergence_time=18, tgn_clear_stats_time=19,
    tgn_view_create_interval=21, tgn_view_create_iteration=22, tgn_disable_tracking_filter="",
    tgn_disable_port_pair_filter=0, tgn_traffic_outage_tolerance=2.0,
    tgn_traffic_loss_tolerance=5.0, tgn_traffic_rate_tolerance=3.0,
    tgn_stabilization_iteration=31, tgn_stabilization_interval=32, tgn_check_traffic_streams=None,
    tgn_stop_protocols_time=41, tgn_stop_traffic_time=42, tgn_remove_configuration_time=43,
    tgn_profile_traffic_loss_tolerance=1.0, tgn_profile_rate_loss_tolerance=1.0,
)


def set_options(script, **values):
    for name, value in dict(OPTIONS, **values).items():
        setattr(script, name, value)


def outcome(step):
    return (step.name, step.result, step.reason)


def step_names(section):
    return [s.name for s in section.steps]


def step_results(section):
    return [s.result for s in section.steps]


def ops(device):
    """The operation names a device (or connection) was called with."""
    return [name for name, _ in device.calls]


def kwargs_of(device, operation):
    return [kw for name, kw in device.calls if name == operation]


PASSED, FAILED, SKIPPED, ERRORED, PASSX = (results.Passed, results.Failed, results.Skipped,
                                           results.Errored, results.Passx)
