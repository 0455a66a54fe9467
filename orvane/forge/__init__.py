from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

from orvane.forge._forge import (  # noqa: E402
    CmdCache,
    Device,
    extend,
    extend_markup,
    get_os_type,
    isstr,
    oper_check,
    oper_fill,
    oper_fill_tabular,
    showCmdCache,
    supported_oses,
)
