#!/usr/bin/python3
"""An independent Modbus server on loopback for the network transports:
pymodbus's TCP server with its socket framer (Modbus TCP) or its RTU framer
(RTU frames over TCP). Prints "listening" once it accepts connections.

    modbus_tcp_peer.py --framer socket|rtu --port N --unit 1=V0,V1,...,V25 [--unit 2=...]

Each unit holds its 26 registers from 0 on; a write is kept and echoed.
"""
import argparse
import asyncio
import sys

from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.server.async_io import ModbusTcpServer

from pymodbus_units import units_context


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--framer", choices=["socket", "rtu"], required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--unit", action="append", required=True)
    return p.parse_args()


async def main():
    a = parse()
    context = units_context(a.unit, spare=8)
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
