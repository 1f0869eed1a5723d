"""Register writes to one chip through smbus2, as an owner's script makes them.

Usage: smbus2_writes.py BUS ADDRESS REGISTER VALUE [REGISTER VALUE ...]
"""
import sys

from smbus2 import SMBus

bus, address, *pairs = (int(arg, 0) for arg in sys.argv[1:])
with SMBus(bus) as i2c:
    for register, value in zip(pairs[0::2], pairs[1::2]):
        i2c.write_byte_data(address, register, value)
