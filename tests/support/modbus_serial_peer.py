#!/usr/bin/python3
"""An independent Modbus RTU device on a serial line, for a master on a
pseudo-terminal: pymodbus's serial server on one pty, bytes relayed to and
from a second pty, whose path it prints ("PORT /dev/pts/N") once it serves.
The master opens that path as it would a serial port.

    modbus_serial_peer.py --unit 5=V0,V1,... [--unit 9=...]

Each unit holds the holding registers given, from 0 on; a write is kept and
echoed. A unit no --unit names stays silent.
"""
import argparse
import asyncio
import os
import sys
import termios
import tty

from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server.async_io import ModbusSerialServer

from pymodbus_units import units_context


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--unit", action="append", required=True)
    return p.parse_args()


def raw_pty():
    """A pty pair in raw mode: (master fd, slave fd, slave path). The slave
    fd stays open, unread, so that the master never sees a hang-up (and
    spins on it) while nobody else has the path open."""
    master, slave = os.openpty()
    tty.setraw(slave, termios.TCSANOW)
    os.set_blocking(master, False)
    return master, slave, os.ttyname(slave)


def relay(loop, source, sink):
    def copy():
        try:
            data = os.read(source, 4096)
        except BlockingIOError:
            return
        except OSError:
            return
        if data:
            try:
                os.write(sink, data)
            except OSError:
                pass
    loop.add_reader(source, copy)


async def main():
    a = parse()
    context = units_context(a.unit)
    server_master, _, server_path = raw_pty()
    client_master, _, client_path = raw_pty()
    server = ModbusSerialServer(context, ModbusRtuFramer, port=server_path, baudrate=9600,
                                ignore_missing_slaves=True)
    await server.start()
    if server.transport is None:
        print("cannot open " + server_path, file=sys.stderr, flush=True)
        sys.exit(1)
    loop = asyncio.get_running_loop()
    relay(loop, server_master, client_master)
    relay(loop, client_master, server_master)
    print("PORT " + client_path, flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
