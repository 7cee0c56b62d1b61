#!/usr/bin/python3
"""An independent Modbus server on loopback for the network transports:
pymodbus's TCP server with its socket framer (Modbus TCP) or its RTU framer
(RTU frames over TCP). Prints "listening" once it accepts connections.

    modbus_tcp_peer.py --framer socket|rtu --port N --unit 1=V0,V1,...,V25 [--unit 2=...]

Each unit holds its 26 registers from 0 on; a write is kept and echoed.
"""
import argparse
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusServerContext, ModbusSlaveContext
from pymodbus.datastore import ModbusSequentialDataBlock
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.server.async_io import ModbusTcpServer


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--framer", choices=["socket", "rtu"], required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--unit", action="append", required=True)
    return p.parse_args()


async def main():
    a = parse()
    # A client that goes away is no error here: the tests do it on purpose.
    for name in ("pymodbus", "pymodbus.server", "pymodbus.server.async_io"):
        logging.getLogger(name).setLevel(logging.CRITICAL)
    slaves = {}
    for u in a.unit:
        unit, values = u.split("=", 1)
        regs = [int(v) for v in values.split(",")]
        # pymodbus's sequential block is addressed from 1 in 3.0: register 0
        # of the request is its first value.
        block = ModbusSequentialDataBlock(1, regs + [0] * 8)
        slaves[int(unit)] = ModbusSlaveContext(hr=block, zero_mode=False)
    context = ModbusServerContext(slaves=slaves, single=False)
    framer = ModbusSocketFramer if a.framer == "socket" else ModbusRtuFramer
    server = ModbusTcpServer(context, framer, None, (a.host, a.port), allow_reuse_address=True)
    task = asyncio.create_task(server.serve_forever())
    while server.server is None and not task.done():
        await asyncio.sleep(0.01)
    if task.done():
        task.result()
    print("listening", flush=True)
    await task


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
