"""What both pymodbus peers share: each --unit N=V0,V1,... as a unit of its
own holding those registers from 0 on, and pymodbus kept quiet about the
clients the tests drop on purpose."""
import logging

from pymodbus.datastore import ModbusSequentialDataBlock
from pymodbus.datastore import ModbusServerContext, ModbusSlaveContext


def units_context(units, spare=0):
    """A server context of the --unit arguments; spare zero registers after
    each unit's own. A unit no argument names is not answered for."""
    for name in ("pymodbus", "pymodbus.server", "pymodbus.server.async_io"):
        logging.getLogger(name).setLevel(logging.CRITICAL)
    slaves = {}
    for u in units:
        unit, values = u.split("=", 1)
        regs = [int(v) for v in values.split(",")]
        # Addressed from 1 in pymodbus 3.0: register 0 of a request is the
        # block's first value.
        block = ModbusSequentialDataBlock(1, regs + [0] * spare)
        slaves[int(unit)] = ModbusSlaveContext(hr=block, zero_mode=False)
    return ModbusServerContext(slaves=slaves, single=False)
