#pragma once
// Every I/O-port access of the decompressor goes through this table, so that
// a TDX guest can route all of them through the hypervisor and the host tests
// through a fake.
#include "image/types.hpp"

struct port_io_routines {
    u8 (*read_byte)(u16 port);
    void (*write_byte)(u8 value, u16 port);
    void (*write_word)(u16 value, u16 port);
};

// Zero until the extraction driver stores the defaults below; filled at run
// time because the image carries no relocations for a table of pointers.
extern port_io_routines port_io_table;

u8 port_read_byte(u16 port);
void port_write_byte(u8 value, u16 port);
void port_write_word(u16 value, u16 port);
