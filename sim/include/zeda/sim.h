/* Control API of the simulated world (libzeda_sim.so): load a world, hot-plug Thunderbolt units
 * and USB boards, inject faults, read access traces, and peek and poke registers and flash. Plain
 * C so that C++ tests link it and Python tests reach it through ctypes.
 *
 * The world is what the IOKit/CoreFoundation stand-in (zeda/sim/iokit.h) and the FrontPanel
 * stand-in (zeda/sim/frontpanel.h, libokFrontPanel.so in lib/zeda/plugins) serve. At first use it
 * is loaded from the JSON file named by the environment variable ZEDA_SIM_CONFIG, or is the
 * embedded default world when that is not set (see zeda_sim_default_world); a control call that
 * loads a world first makes the variable irrelevant. Every function may be called from any thread.
 *
 * The simulated driver extension behind the stand-in (zeda/sim/iokit.h):
 *   - Matching IOServiceNameMatching("ZEDA_Dext_Driver") yields the listed services in
 *     configuration order; each may carry the string property "IOPCIPrimaryMatch".
 *   - IOServiceOpen (type 0, mach_task_self()) opens a user client. Selector 0 reads and 1 writes
 *     a user register, 2 reads and 3 writes an XDMA register (scalar calls: address, value; byte
 *     addresses below 0x10000 and multiples of 4, else kIOReturnBadArgument). Selector 5
 *     (structure call) prepares the output structure as the target of the next transfer: 16384
 *     byte aligned, a power of two in size, one block at a time (kIOReturnBusy); selector 6
 *     releases it. Selector 7 (asynchronous structure call) arms one completion for the next
 *     transfer: the wake port of a notification port, a reference of at least 3 words
 *     ([1] the completion function, [2] its refcon). Selector 4 and others: kIOReturnUnsupported.
 *   - Writing XDMA 0x1004 with bit 0 set while a block is prepared and a completion armed starts
 *     a transfer; it completes once the FIFO holds the whole block: the block is filled from
 *     the FIFO, 0x1044 reads 6 once (then 0), 0x1048 reads 1, and the completion function is
 *     called with 0 inside CFRunLoopRunInMode on the thread whose run loop holds the wake port's
 *     source. Writing 0x1004 without bit 0, releasing the block or closing the connection before
 *     then cancels the transfer and its completion.
 *   - Calls on a connection of a unit that was unplugged, began to reboot or belongs to a
 *     replaced world fail with kIOReturnNotAttached; on a closed connection with
 *     kIOReturnNotOpen. IOServiceOpen of a service listed before a reboot gives kIOReturnNoDevice
 *     (kIOReturnNotReady while the unit reconfigures).
 *
 * Conventions: functions returning int give 0 (or a count or an id) on success and -1 on
 * failure; zeda_sim_last_error() then gives the reason. Thunderbolt services are named by their
 * id: the services of a loaded world get the ids 0, 1, ... in configuration order, and each
 * service added later gets the next free id; ids are never reused within a world. Returned texts
 * stay valid until the calling thread's next call of the same function.
 *
 * World configuration (JSON; every field may be left out and takes the default world's value,
 * unknown fields and bad values are refused with a message naming the field):
 *
 *   {"thunderbolt": {"services": [SERVICE, ...], "faults": [FAULT, ...]},
 *    "usb": {"boards": [BOARD, ...], "faults": [FAULT, ...]}}
 *
 *   The default world has two services: one without property and unit, then the default unit
 *   (below) with the property "0x903410ee". A SERVICE's missing fields, and a UNIT's, take the
 *   values of that default unit's service; a missing section takes the default world's.
 *
 *   SERVICE: {"property": "0x903410ee" | null,      the "IOPCIPrimaryMatch" text, null: none
 *             "unit": UNIT | null}                  null: a service without a unit (open fails)
 *   UNIT:    {"identity": {"vendor": "Xilinx", "flash": "S25FL256", "model": "Brev",
 *                          "serial": 4660, "rhd": 2, "rhs": 2},   texts of at most 8 bytes
 *             "unit_id": [1, 171],                  0x1C00 and 0x1C04
 *             "expander": false,                    0x101C reads 0x81 when true
 *             "boot": "0x000000",                   image address booted at power-up
 *             "images": {"0x000000": IMAGE, ...},   written into flash; replaces the default
 *                                                   set (bootloader 0x000000, rhd 0x300000,
 *                                                   rhs 0x700000, np 0xB00000)
 *             "data": {"rate": 16000000 | "max", "fifo_bytes": 67108864},
 *             "running_at_power_up": false, "stop_delay_ms": 5,
 *             "overflow_at_power_up": false, "waiting_bytes_at_power_up": 0,
 *             "reboot": {"leave_ms": 20, "return_ms": 200},
 *             "idcode": "0x13636093",               IDCODE read back through the np port
 *             "icap_done_polls": 1,                 status reads before a request is done
 *             "erase_ms": 2, "program_us": 20,      flash write-in-progress times
 *             "faults": [FAULT, ...]}
 *   IMAGE:   {"kind": "normal", "status_text": "Build: ...\nTarget: rhd\nGit: ...\n"} or
 *            {"kind": "np", "np": {"model": 1, "np_count": 1, "rhd_count": 2, "serial": 4660,
 *                                  "usr_access": 2385566558}}
 *            In flash an image is the bytes "ZSIM", a 4-byte little-endian length N and N bytes
 *            of this JSON. A unit boots the image at WBSTAR; when that is not a valid image it
 *            boots the image at 0; when that is not valid either, it never comes up.
 *   BOARD:   {"model": 43,                         GetDeviceListModel (at most 2^31 - 1)
 *             "serial": "SIM0000001",              1-10 printable characters, no blank,
 *                                                  quote or backslash; unique in the world
 *             "ready_after_ms": 0 | null,          see readiness below; null: never ready
 *             "ready_after_pulses": 0,
 *             "configure": [0],                    ConfigureFPGA results, one per attempt,
 *                                                  the last one repeating
 *             "frontpanel_enabled": true,          IsFrontPanelEnabled once configured
 *             "wire_outs": {"0x31": 33554434, "0x32": 4660, "0x35": 0, "0x3F": 2024061512},
 *                                                  unset ones read 0; 0x20 and 0x22 follow
 *                                                  the board's state and are refused
 *             "data": {"rate": 16000000 | "max", "fifo_bytes": 67108864},
 *             "faults": [FAULT, ...]}
 *
 *   Addresses and codes may be JSON numbers or texts in C notation ("0x1484", "0xE00002D6");
 *   codes may also be negative numbers (their 32-bit pattern counts).
 *
 *   FAULT:   {"op": OP, "code": ..., "skip": 0, "count": 1 | "always", ...more per op}
 *            The first `skip` matching events pass; the next `count` are hit. OP is one of:
 *     "selector"       a user-client call of "selector" (any when left out), for selectors 0-3
 *                      only at "address" when given, fails with "code" (default kIOReturnError)
 *     "read_value"     a read through "selector" 0 (default) or 2 at "address" succeeds with
 *                      "value" instead of the register's value
 *     "IOServiceOpen", "IOServiceClose"   the call returns "code" (default kIOReturnError);
 *                      a connection whose close failed is gone all the same
 *     "completion"     the next transfer completes at once with "code" (default 0xE00002D6)
 *                      and moves no data
 *     "no_completion"  the next transfer never completes
 *     "no_leave"       after IPROG the unit neither leaves nor reboots
 *     "no_return"      after IPROG the unit leaves and never comes back
 *     "icap_stuck"     a reconfiguration request (0x40C) or np port operation (0x1510) is
 *                      not carried out and never reports done
 *     "unplug"         the unit is unplugged at a user-client call (use "skip" to choose which):
 *                      that call and every later one fail with kIOReturnNotAttached
 *     "slow_erase"     an erase keeps write-in-progress set for "ms" milliseconds
 *     "slow_program"   a page program keeps write-in-progress set for "us" microseconds
 *     world-level only (thunderbolt.faults, or service id -1 below):
 *     "IOServiceNameMatching"         returns NULL
 *     "IOServiceGetMatchingServices"  returns "code" (default kIOReturnError)
 *     "CFStringGetCString"            returns false
 *     board faults (usb.boards[].faults, or usb.faults for every call of any handle):
 *     a FrontPanel function  ("ConfigureFPGA" or "okFrontPanel_ConfigureFPGA"), at "address"
 *                      (the endpoint argument) when given (refused for the functions without
 *                      one): the call returns "code" (default -1;
 *                      the 32-bit pattern as a wire-out value) instead of doing its work. With
 *                      "delay_ms" the call first takes that long; "delay_ms" without "code" only
 *                      delays it. For ReadFromBlockPipeOut, "bytes" without "code" makes the read
 *                      move only that many bytes (0 included) and return their count ("bytes"
 *                      is refused for the other functions). The functions without a result take
 *                      no "code"; instead of doing its work Construct returns NULL and makes no
 *                      handle, Close leaves the board open, SetTimeout leaves the time-out, and
 *                      GetDeviceListSerial leaves the buffer as it was. Destruct always frees
 *                      its handle: its faults need "delay_ms". Construct and GetDeviceCount
 *                      concern no board: their faults go in usb.faults only.
 *     "unplug"         the board is unplugged at a FrontPanel call on it (use "skip");
 *                      usb.boards[].faults only
 *     A board's faults see the calls of the handle holding it open and the calls that list or
 *     open it; the calls of an earlier open neither count nor are hit.
 *
 * The simulated USB boards behind the FrontPanel stand-in (the published C API; handles are
 * opaque numbers, a handle that was destructed or never made is refused as not open):
 *   - GetDeviceCount lists the boards plugged in, in world order (hot-plugged ones at their
 *     position); GetDeviceListModel and GetDeviceListSerial read that list, as of the handle's
 *     last GetDeviceCount (model 0 and "" outside it). The serial is at most 10 characters.
 *   - OpenBySerial ("" : the first board listed) takes a listed board that no handle holds
 *     (else ok_Failed; no such board: ok_DeviceNotOpen); an open handle lets its board go first.
 *     Close and Destruct let it go. Calls that need a board on a handle that has none return
 *     ok_DeviceNotOpen (GetWireOutValue 0, IsFrontPanelEnabled 0).
 *   - ConfigureFPGA clears the FPGA, then returns the next "configure" result when it is not 0;
 *     else a missing path or a directory gives ok_FileError, a file that is not a simulator
 *     bitfile ok_InvalidBitstream. A bitfile is a text: "ZEDA-SIM-BITFILE", then the lines
 *     "mode: rhd" or "mode: rhs" and optionally "build: YYYYMMDDHH"; the build writes rhd.bit and
 *     rhs.bit into lib/zeda/resources. A loaded one sets wire-out 0x3E to 700 (rhd) or 800 (rhs)
 *     and, with a build line, 0x3F. IsFrontPanelEnabled gives 1 while configured when
 *     "frontpanel_enabled". ResetFPGA and ConfigureFPGA clear the wire-ins, stop acquisition
 *     and empty the FIFO.
 *   - Readiness: wire-out 0x22 bit 2 is set until a configuration succeeded, "ready_after_ms"
 *     have passed since it and "ready_after_pulses" pulses of trigger-in 0x48 bit 3 came after
 *     it. Bit 0 is set while acquisition runs.
 *   - SetWireInValue (0x00-0x1F) stages the masked bits; UpdateWireIns commits every wire-in.
 *     While committed wire-in 0x00 bit 1 is set acquisition runs (the data generator below at
 *     the board's rate, 8-byte words into a FIFO of "fifo_bytes"); while bit 17 is set the FIFO
 *     is held empty (dropped words stay counted as lost, so the consumer sees the gap).
 *   - UpdateWireOuts latches every wire-out in the handle (0x20: the 16-bit words waiting in the
 *     FIFO, 0x22, the board's wire_outs); GetWireOutValue (0x20-0x3F) gives the handle's latched
 *     value (0 until its first update after OpenBySerial).
 *   - ActivateTriggerIn (0x40-0x5F, bit 0-31) records the pulse.
 *   - WriteToBlockPipeIn (0x81, 0x83, 0x85, 0x87; a length that is a multiple of the block
 *     size, else ok_InvalidBlockSize) and WriteToPipeIn (the other pipe-ins 0x80-0x9F) record
 *     the bytes; the other kind of pipe gives ok_InvalidEndpoint.
 *   - ReadFromBlockPipeOut(0xA0, 1024, n): n a multiple of 1024, else ok_InvalidBlockSize.
 *     With fewer than n bytes waiting it waits (blocking, without polling) up to the handle's
 *     SetTimeout value (1000 ms until set), then returns ok_Timeout having moved nothing.
 *     ReadFromPipeOut(0xA1-0xBF) returns up to n bytes queued by zeda_sim_usb_queue_pipe_out,
 *     waiting as above, ok_Timeout when none came. Other endpoints: ok_InvalidEndpoint.
 *   - A board unplugged (or removed, or gone with its world) while open: from then on the
 *     handle's calls fail (ok_CommunicationError; wire-outs read 0) and the board is not
 *     listed; once plugged in again it can be opened anew, with its FPGA unconfigured. The
 *     failing calls of the earlier open change nothing that the new one sees.
 *   - Every call is traced (op "frontpanel"), and a call that begins while another call on the
 *     same handle is in progress is counted (zeda_sim_usb_overlaps).
 */
#ifndef ZEDA_SIM_H
#define ZEDA_SIM_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ZEDA_SIM_API __attribute__((visibility("default")))
#else
#define ZEDA_SIM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The reason for the calling thread's last failed call, or "" when there was none. */
ZEDA_SIM_API const char* zeda_sim_last_error(void);

/* ---- World --------------------------------------------------------------------------------- */

/* Replaces the world by the one described by the JSON text; NULL or "" loads the default world.
 * Connections, services and iterators of the previous world fail from then on (their calls
 * return kIOReturnNotAttached); run loops and notification ports are not affected.
 * On failure the current world stays. */
ZEDA_SIM_API int zeda_sim_load_world(const char* json);
/* As zeda_sim_load_world with the contents of the file at path. */
ZEDA_SIM_API int zeda_sim_load_world_file(const char* path);
/* Checks a world text as zeda_sim_load_world does, without loading it. */
ZEDA_SIM_API int zeda_sim_check_world(const char* json);
/* The embedded default world as a JSON text. */
ZEDA_SIM_API const char* zeda_sim_default_world(void);
/* The error of the ZEDA_SIM_CONFIG file that first use found ("" when none); with such an
 * error the world is empty. */
ZEDA_SIM_API const char* zeda_sim_config_error(void);

/* ---- Thunderbolt services ------------------------------------------------------------------ */

/* Number of services present (removed ones excluded, rebooting ones included). */
ZEDA_SIM_API int zeda_sim_tb_service_count(void);
/* Id of the service at position (0 = first in matching order) among those present, or -1. */
ZEDA_SIM_API int zeda_sim_tb_service_id(int position);
/* Hot-plugs a service described by a SERVICE JSON text (see above) at position (-1 or beyond
 * the end: last); the unit powers up at once. Returns its id. */
ZEDA_SIM_API int zeda_sim_tb_add_service(const char* json, int position);
/* Unplugs a service: it leaves the matching list, and every call on its connections fails with
 * kIOReturnNotAttached from then on. */
ZEDA_SIM_API int zeda_sim_tb_remove_service(int id);
/* 1 while service matching lists the service, 0 while it does not (rebooting, never came up),
 * -1 for an unknown or removed id. */
ZEDA_SIM_API int zeda_sim_tb_is_listed(int id);
/* The unit's state as a JSON object: {"listed", "running" (false while rebooting), "image"
 * (address text of the running image), "kind", "status_text", "boots" (power-up counts 1),
 * "wbstar", "acquiring", "overflow", "fifo_bytes", "produced_words", "lost_words",
 * "delivered_bytes", "connections" (open ones), "prepared" (a block is prepared), "armed"}. */
ZEDA_SIM_API const char* zeda_sim_tb_unit_state(int id);

/* ---- Faults -------------------------------------------------------------------------------- */

/* Adds a FAULT (JSON text, see above) to the service's unit, or to the world for id -1.
 * Returns a fault handle (>= 0). */
ZEDA_SIM_API int zeda_sim_add_fault(int id, const char* json);
/* How often the fault was hit so far, or -1 for an unknown handle. */
ZEDA_SIM_API int zeda_sim_fault_hits(int fault);
ZEDA_SIM_API int zeda_sim_remove_fault(int fault);
/* Removes every fault of the service's unit (id -1: the world-level faults). */
ZEDA_SIM_API int zeda_sim_clear_faults(int id);

/* ---- Registers ----------------------------------------------------------------------------- */

/* The value the host would read from user register address, without the side effects of a read
 * (nothing is popped or cleared). Fails while the unit is not running. */
ZEDA_SIM_API int zeda_sim_tb_peek(int id, uint32_t address, uint32_t* value);
/* Sets what the unit holds in user register address, read-only registers included (status text,
 * identity, wire-outs, 0x101C); 0x1010 bit 0 sets or clears the overflow, 0x148C bit 0 starts or
 * ends acquisition at once. 0x1484 is refused: it follows the FIFO (see zeda_sim_tb_fill). */
ZEDA_SIM_API int zeda_sim_tb_poke(int id, uint32_t address, uint32_t value);
/* As peek and poke for the registers of the XDMA engine (0x1044 is not cleared by a peek). */
ZEDA_SIM_API int zeda_sim_tb_xdma_peek(int id, uint32_t address, uint32_t* value);
ZEDA_SIM_API int zeda_sim_tb_xdma_poke(int id, uint32_t address, uint32_t value);

/* ---- Flash (16 MiB; addresses wrap at 16 MiB) ---------------------------------------------- */

ZEDA_SIM_API int zeda_sim_tb_flash_read(int id, uint32_t address, uint8_t* data, size_t length);
/* Stores the bytes as they are (no erase needed, no AND). */
ZEDA_SIM_API int zeda_sim_tb_flash_write(int id, uint32_t address, const uint8_t* data,
                                         size_t length);
/* Stores an image (an IMAGE JSON text) at address in the flash format described above. */
ZEDA_SIM_API int zeda_sim_tb_flash_write_image(int id, uint32_t address,
                                               const char* descriptor_json);

/* ---- Register pipes, trigger pulses and data ----------------------------------------------- */

/* Copies up to capacity of the words strobed into register pipe 0x81, 0x83, 0x85 or 0x87, oldest
 * first, and returns how many were recorded in all (which may exceed capacity). */
ZEDA_SIM_API int zeda_sim_tb_pipe_words(int id, int pipe, uint32_t* words, size_t capacity);
/* Copies up to capacity of the writes to the trigger-in registers 0x1504-0x1518 (address and
 * value each), oldest first, and returns how many were recorded in all. */
ZEDA_SIM_API int zeda_sim_tb_pulses(int id, uint32_t* addresses, uint32_t* values, size_t capacity);
/* Forgets the recorded pipe words and pulses. */
ZEDA_SIM_API int zeda_sim_tb_clear_records(int id);

/* The data generator: produces 8-byte little-endian words, word k holding k, counted from the
 * unit's power-up or reboot, while acquisition runs (wire-in 0x00 bit 1). */
struct zeda_sim_data_state {
  uint64_t produced_words;  /* words generated so far, lost ones included */
  uint64_t lost_words;      /* words that found the FIFO full (or in reset) */
  uint64_t fifo_bytes;      /* bytes waiting in the FIFO now */
  uint64_t delivered_bytes; /* bytes moved to the host by completed transfers */
  int32_t acquiring;        /* 1 while the pipeline runs (wire-out 0x22 bit 0) */
  int32_t overflow;         /* 1 while 0x1010 bit 0 is set */
};
ZEDA_SIM_API int zeda_sim_tb_data(int id, struct zeda_sim_data_state* state);
/* Sets the generator's rate in bytes per second; 0 or less means "max" (the FIFO kept full). */
ZEDA_SIM_API int zeda_sim_tb_set_rate(int id, double bytes_per_second);
/* Generates bytes (rounded down to whole words) into the FIFO now, whether or not acquisition
 * runs; words beyond the FIFO's room are lost and set the overflow. */
ZEDA_SIM_API int zeda_sim_tb_fill(int id, uint64_t bytes);

/* ---- USB boards ---------------------------------------------------------------------------- */

/* Boards are named by id like services: 0, 1, ... in world order, the next free id for each one
 * added later. */
ZEDA_SIM_API int zeda_sim_usb_board_count(void);
/* Id of the board at position (0 = first in listing order) among those present, or -1. */
ZEDA_SIM_API int zeda_sim_usb_board_id(int position);
/* Hot-plugs a board described by a BOARD JSON text at position (-1 or beyond the end: last).
 * Returns its id. */
ZEDA_SIM_API int zeda_sim_usb_add_board(const char* json, int position);
/* Removes a board for good, as if unplugged. */
ZEDA_SIM_API int zeda_sim_usb_remove_board(int id);
/* Unplugs a board, or plugs it in again. */
ZEDA_SIM_API int zeda_sim_usb_unplug(int id);
ZEDA_SIM_API int zeda_sim_usb_plug(int id);
/* The board's state as a JSON object: {"serial", "model", "listed", "plugged", "open",
 * "handle" (the handle holding it, 0 when none), "mode" ("rhd", "rhs", "" unconfigured),
 * "configurations" (ConfigureFPGA calls since plugged in), "ready", "ready_pulses", "resets",
 * "acquiring", "overflow", "fifo_bytes", "produced_words", "lost_words", "delivered_bytes",
 * "overlaps"}. */
ZEDA_SIM_API const char* zeda_sim_usb_board_state(int id);
/* Sets wire-out ep (0x21-0x3F except 0x22) as the board will latch it; 0x3E and 0x3F give way to
 * a loaded bitfile's mode and build. */
ZEDA_SIM_API int zeda_sim_usb_set_wire_out(int id, int ep, uint32_t value);
/* The committed value of wire-in ep (0x00-0x1F). */
ZEDA_SIM_API int zeda_sim_usb_wire_in(int id, int ep, uint32_t* value);
/* Copies up to capacity of the wire-in changes that UpdateWireIns committed (endpoint and new
 * value each), oldest first, and returns how many were recorded in all. */
ZEDA_SIM_API int zeda_sim_usb_wire_in_commits(int id, uint32_t* eps, uint32_t* values,
                                              size_t capacity);
/* As above for the trigger pulses (endpoint and bit each). */
ZEDA_SIM_API int zeda_sim_usb_triggers(int id, uint32_t* eps, uint32_t* bits, size_t capacity);
/* Copies up to capacity of the bytes written to pipe-in ep, oldest first, and returns how many
 * were recorded in all. */
ZEDA_SIM_API int zeda_sim_usb_pipe_in(int id, int ep, uint8_t* data, size_t capacity);
/* Queues bytes that ReadFromPipeOut of ep (0xA1-0xBF) then returns. */
ZEDA_SIM_API int zeda_sim_usb_queue_pipe_out(int id, int ep, const uint8_t* data, size_t length);
/* Forgets the recorded wire-in commits, trigger pulses and pipe-in bytes. */
ZEDA_SIM_API int zeda_sim_usb_clear_records(int id);
/* The board's data generator, as zeda_sim_tb_data, zeda_sim_tb_set_rate and zeda_sim_tb_fill
 * (delivered_bytes: moved by block pipe reads; overflow: words were lost to a full FIFO). */
ZEDA_SIM_API int zeda_sim_usb_data(int id, struct zeda_sim_data_state* state);
ZEDA_SIM_API int zeda_sim_usb_set_rate(int id, double bytes_per_second);
ZEDA_SIM_API int zeda_sim_usb_fill(int id, uint64_t bytes);
/* Adds a board FAULT to the board, or for id -1 to every FrontPanel call (usb.faults). The
 * handle works with zeda_sim_fault_hits and zeda_sim_remove_fault. */
ZEDA_SIM_API int zeda_sim_usb_add_fault(int id, const char* json);
ZEDA_SIM_API int zeda_sim_usb_clear_faults(int id);
/* Calls that began while another call on the same handle was in progress (only possible from
 * two threads at once): those on handles of board id, or for -1 on every handle. */
ZEDA_SIM_API int64_t zeda_sim_usb_overlaps(int id);

/* ---- Access traces ------------------------------------------------------------------------- */

/* Operations recorded in traces. */
enum zeda_sim_op {
  ZEDA_SIM_OP_MATCH = 0,       /* IOServiceGetMatchingServices; value: services yielded */
  ZEDA_SIM_OP_OPEN = 1,        /* IOServiceOpen */
  ZEDA_SIM_OP_CLOSE = 2,       /* IOServiceClose */
  ZEDA_SIM_OP_READ = 3,        /* selector 0: user register read; value: the value read */
  ZEDA_SIM_OP_WRITE = 4,       /* selector 1: user register write; value: the value written */
  ZEDA_SIM_OP_XDMA_READ = 5,   /* selector 2 */
  ZEDA_SIM_OP_XDMA_WRITE = 6,  /* selector 3 */
  ZEDA_SIM_OP_PREPARE = 7,     /* selector 5; value: the block size */
  ZEDA_SIM_OP_RELEASE = 8,     /* selector 6 */
  ZEDA_SIM_OP_ARM = 9,         /* selector 7; address: the wake port */
  ZEDA_SIM_OP_CALL = 10,       /* any other selector */
  ZEDA_SIM_OP_COMPLETE = 11,   /* a transfer ended; value: bytes moved; result: the completion */
  ZEDA_SIM_OP_DISPATCH = 12,   /* a completion function was called on this thread's run loop */
  ZEDA_SIM_OP_IPROG = 13,      /* the unit began to reconfigure; address: WBSTAR */
  ZEDA_SIM_OP_BOOT = 14,       /* the unit came back; address: the image it runs */
  ZEDA_SIM_OP_UNPLUG = 15,     /* the unit was unplugged */
  ZEDA_SIM_OP_FRONTPANEL = 16, /* a FrontPanel call (see below); service: the board id or -1 */
  ZEDA_SIM_OP_USB_UNPLUG = 17, /* a USB board was unplugged or removed; service: the board id */
  ZEDA_SIM_OP_USB_PLUG = 18    /* a USB board was plugged in again */
};

struct zeda_sim_trace_entry {
  uint64_t sequence; /* counts every recorded entry since the process started */
  uint64_t thread;   /* zeda_sim_thread_id() of the thread that made the access */
  int32_t service;   /* service id, -1 when none applies */
  int32_t op;        /* enum zeda_sim_op */
  uint32_t selector; /* user-client selector of the call (0 for other operations) */
  uint32_t address;  /* register address, wake port or image address */
  uint64_t value;    /* value read or written, block size, bytes moved */
  int32_t result;    /* IOReturn of the call or the completion */
  uint32_t handle;   /* FrontPanel calls: the handle's number (1, 2, ... in Construct order) */
  uint64_t extra;    /* FrontPanel calls: a third argument (see below) */
};

/* FrontPanel calls (op ZEDA_SIM_OP_FRONTPANEL): selector is the function (enum below), handle
 * its handle, service the board it concerns (-1: none), result what it returned (0 for
 * functions without a result and for GetWireOutValue, whose value is in value). Arguments:
 * address holds the endpoint (the index for the list functions, the milliseconds for
 * SetTimeout), value the second (SetWireInValue's value, the trigger bit, a pipe's length), extra
 * SetWireInValue's mask or a block pipe's block size; OpenBySerial's serial, ConfigureFPGA's path
 * and the serial GetDeviceListSerial wrote are texts (zeda_sim_trace_text). */
enum zeda_sim_fp_function {
  ZEDA_SIM_FP_CONSTRUCT = 0,
  ZEDA_SIM_FP_DESTRUCT,
  ZEDA_SIM_FP_GET_DEVICE_COUNT,
  ZEDA_SIM_FP_GET_DEVICE_LIST_MODEL,
  ZEDA_SIM_FP_GET_DEVICE_LIST_SERIAL,
  ZEDA_SIM_FP_OPEN_BY_SERIAL,
  ZEDA_SIM_FP_CLOSE,
  ZEDA_SIM_FP_RESET_FPGA,
  ZEDA_SIM_FP_CONFIGURE_FPGA,
  ZEDA_SIM_FP_IS_FRONTPANEL_ENABLED,
  ZEDA_SIM_FP_SET_TIMEOUT,
  ZEDA_SIM_FP_SET_WIRE_IN_VALUE,
  ZEDA_SIM_FP_UPDATE_WIRE_INS,
  ZEDA_SIM_FP_UPDATE_WIRE_OUTS,
  ZEDA_SIM_FP_GET_WIRE_OUT_VALUE,
  ZEDA_SIM_FP_ACTIVATE_TRIGGER_IN,
  ZEDA_SIM_FP_WRITE_TO_BLOCK_PIPE_IN,
  ZEDA_SIM_FP_WRITE_TO_PIPE_IN,
  ZEDA_SIM_FP_READ_FROM_BLOCK_PIPE_OUT,
  ZEDA_SIM_FP_READ_FROM_PIPE_OUT
};
/* The function's name without the "okFrontPanel_" prefix; "" for other values. */
ZEDA_SIM_API const char* zeda_sim_fp_function_name(int function);

/* Turns recording on (1) or off (0); returns the previous setting. On at start. At most
 * 1 000 000 entries are kept; later ones are counted in zeda_sim_trace_dropped only. */
ZEDA_SIM_API int zeda_sim_trace_enable(int on);
ZEDA_SIM_API void zeda_sim_trace_clear(void);
ZEDA_SIM_API size_t zeda_sim_trace_count(void);
ZEDA_SIM_API size_t zeda_sim_trace_dropped(void);
/* Copies the entry at index (0 = oldest kept); -1 when out of range. */
ZEDA_SIM_API int zeda_sim_trace_get(size_t index, struct zeda_sim_trace_entry* entry);
/* The text argument of the entry at index ("" when it has none). */
ZEDA_SIM_API const char* zeda_sim_trace_text(size_t index);
/* The kept entries as a JSON array of objects with the members of zeda_sim_trace_entry, "op"
 * as its name (zeda_sim_op_name) and "thread", "service", "selector", "address", "value",
 * "result" as numbers. FrontPanel calls also have "function" (its name), "handle", "extra",
 * "args" (the arguments after the handle: numbers, or the text) and "text". */
ZEDA_SIM_API const char* zeda_sim_trace_json(void);
/* "match", "open", "close", "read", "write", "xdma_read", "xdma_write", "prepare", "release",
 * "arm", "call", "complete", "dispatch", "iprog", "boot", "unplug", "frontpanel", "usb_unplug",
 * "usb_plug"; "" for other values. */
ZEDA_SIM_API const char* zeda_sim_op_name(int op);
/* The calling thread's id as traces record it: the kernel's thread id (in Python:
 * threading.get_native_id()). */
ZEDA_SIM_API uint64_t zeda_sim_thread_id(void);

/* ---- Stand-in objects ---------------------------------------------------------------------- */

/* Number of live stand-in objects of a kind, to find leaks: "service", "iterator",
 * "connection" (IOKit objects not yet released or closed), "cf" (CoreFoundation objects with
 * references left, constant strings excluded), "port" (notification ports not destroyed),
 * "message" (completions queued on ports and not yet dispatched), "frontpanel" (FrontPanel
 * handles constructed and not destructed); -1 for another kind. */
ZEDA_SIM_API int zeda_sim_live_objects(const char* kind);

#ifdef __cplusplus
}
#endif

#endif /* ZEDA_SIM_H */
