"""SubAttributes, KeyedSubAttributes, DeviceSubAttributes, InterfaceSubAttributes."""
import inspect

import pytest

import orvane.conf.base.attributes as attrs
from orvane.conf.base.attributes import (AttributesInheriter, DeviceSubAttributes,
                                         InterfaceSubAttributes, KeyedSubAttributes,
                                         SubAttributes)
from orvane.conf.base.base import ConfigurableBase

from attributes_fakes import Feature


def test_class_shapes():
    assert SubAttributes.__bases__ == (AttributesInheriter, ConfigurableBase)
    mro = DeviceSubAttributes.__mro__
    assert mro[:5] == (DeviceSubAttributes, KeyedSubAttributes, SubAttributes,
                       AttributesInheriter, ConfigurableBase)
    assert list(inspect.signature(DeviceSubAttributes.__init__).parameters) == ["self", "parent", "key"]
    assert type(attrs._marker) is object
    assert inspect.signature(KeyedSubAttributes.__init__).parameters["key"].default is attrs._marker
    assert inspect.signature(KeyedSubAttributes).parameters["key"].default is attrs._marker
    assert DeviceSubAttributes.__module__ == "orvane.conf.base.attributes"
    assert DeviceSubAttributes.device_name.__doc__ == "The device name (read-only key)"
    assert InterfaceSubAttributes.interface_name.__doc__ == "The interface name (read-only key)"


def test_device_sub_attributes(topo):
    tb, r1, r2, intfs = topo
    f = Feature(tb, intfs)
    d = DeviceSubAttributes(f, "R1")
    assert d.device_name == "R1" and d.parent is f and d.testbed is tb
    assert d.device is r1 and d.os == "kolu"
    assert list(d.interfaces) == [intfs[0], intfs[2]]
    assert repr(d).startswith("<DeviceSubAttributes object at 0x")
    assert repr(d).endswith(" for device 'R1' w/ parent %r>" % f)
    with pytest.raises(AttributeError, match="^can't set attribute$"):
        d.device_name = "R2"
    assert d.device_name == "R1"
    with pytest.raises(AttributeError):
        d.device = r2


def test_missing_device_and_lazy_interfaces(topo):
    tb, r1, r2, intfs = topo
    d = DeviceSubAttributes(Feature(tb, intfs), "R9")
    with pytest.raises(AttributeError) as err:
        d.device
    assert str(err.value) == "'DeviceSubAttributes' object has no attribute 'device'"
    assert isinstance(err.value.__context__, KeyError)
    gen = d.interfaces  # nothing evaluated yet
    with pytest.raises(AttributeError):
        next(gen)


def test_interfaces_compare_devices_by_identity(topo):
    tb, r1, r2, intfs = topo

    class Twin:
        def __eq__(self, other):
            return True

    stranger = type("I", (), {"device": Twin()})()
    d = DeviceSubAttributes(Feature(tb, [stranger] + intfs), "R2")
    assert list(d.interfaces) == [intfs[1]]
    assert list(DeviceSubAttributes(Feature(tb, []), "R1").interfaces) == []


def test_interface_sub_attributes_read_device_from_parent(topo):
    tb, r1, r2, intfs = topo
    dev_attr = DeviceSubAttributes(Feature(tb, intfs), "R1")
    i = InterfaceSubAttributes(dev_attr, "Gi1")
    assert i.interface_name == "Gi1" and i.device is r1 and i.interface is intfs[0]
    assert repr(i).endswith(" for interface 'Gi1' w/ parent %r>" % dev_attr)
    with pytest.raises(AttributeError) as err:
        InterfaceSubAttributes(dev_attr, "Gi9").interface
    assert str(err.value) == "'InterfaceSubAttributes' object has no attribute 'interface'"


def test_keyed_constructor_contract():
    class Unconsumed(KeyedSubAttributes):
        pass

    with pytest.raises(TypeError) as err:
        Unconsumed(None, key="k")
    assert str(err.value) == 'Unconsumed.__init__ must consume the "key" argument!'
    k = KeyedSubAttributes(parent="p")
    assert k.parent == "p"
    with pytest.raises(TypeError):
        DeviceSubAttributes("p")


class Name(str):
    pass


@pytest.mark.parametrize("cls", [DeviceSubAttributes, InterfaceSubAttributes])
def test_key_check(cls, topo):
    assert cls._assert_key_allowed(Name("R1")) is None
    for bad in (topo[1], 1, None):
        with pytest.raises(KeyError) as err:
            cls._assert_key_allowed(bad)
        assert err.value.args == ("Only string keys allowed",)


def test_testbed_through_a_chain(topo):
    tb = topo[0]
    top = Feature(tb)
    mid = SubAttributes(top)
    assert SubAttributes(mid).testbed is tb
    with pytest.raises(AttributeError):
        SubAttributes(None).testbed


def test_feature_settings_are_inherited_by_items(topo):
    from orvane.decorator import managedattribute

    class MyFeature(Feature):
        mtu = managedattribute(name="mtu", type=int, default=1500)

    class DevAttr(DeviceSubAttributes):
        pass

    f = MyFeature(topo[0])
    d = DevAttr(f, "R1")
    assert d.mtu == 1500
    f.mtu = "9000"
    assert d.mtu == 9000 and d.isinherited("mtu") is True
    d.mtu = "1400"
    assert d.mtu == 1400 and f.mtu == 9000 and vars(d)["_mtu"] == 1400
