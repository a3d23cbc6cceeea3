"""The control API of the simulated world (zeda/sim.h), through ctypes."""

import ctypes
import json


class DataState(ctypes.Structure):
    _fields_ = [("produced_words", ctypes.c_uint64), ("lost_words", ctypes.c_uint64),
                ("fifo_bytes", ctypes.c_uint64), ("delivered_bytes", ctypes.c_uint64),
                ("acquiring", ctypes.c_int32), ("overflow", ctypes.c_int32)]


class Simulator:
    def __init__(self, path):
        self.library = ctypes.CDLL(str(path))
        lib = self.library
        lib.zeda_sim_last_error.restype = ctypes.c_char_p
        lib.zeda_sim_load_world.argtypes = [ctypes.c_char_p]
        lib.zeda_sim_tb_service_count.restype = ctypes.c_int
        lib.zeda_sim_tb_service_id.argtypes = [ctypes.c_int]
        lib.zeda_sim_tb_unit_state.argtypes = [ctypes.c_int]
        lib.zeda_sim_tb_unit_state.restype = ctypes.c_char_p
        lib.zeda_sim_tb_add_service.argtypes = [ctypes.c_char_p, ctypes.c_int]
        lib.zeda_sim_tb_remove_service.argtypes = [ctypes.c_int]
        lib.zeda_sim_add_fault.argtypes = [ctypes.c_int, ctypes.c_char_p]
        lib.zeda_sim_fault_hits.argtypes = [ctypes.c_int]
        lib.zeda_sim_clear_faults.argtypes = [ctypes.c_int]
        lib.zeda_sim_tb_pulses.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_uint32),
                                           ctypes.POINTER(ctypes.c_uint32), ctypes.c_size_t]
        lib.zeda_sim_tb_data.argtypes = [ctypes.c_int, ctypes.POINTER(DataState)]
        lib.zeda_sim_tb_set_rate.argtypes = [ctypes.c_int, ctypes.c_double]
        lib.zeda_sim_tb_fill.argtypes = [ctypes.c_int, ctypes.c_uint64]
        lib.zeda_sim_live_objects.argtypes = [ctypes.c_char_p]

    def check(self, result):
        if result < 0:
            raise RuntimeError(self.library.zeda_sim_last_error().decode())
        return result

    def load_world(self, world=None):
        text = None if world is None else json.dumps(world).encode()
        self.check(self.library.zeda_sim_load_world(text))

    def add_fault(self, service, fault):
        """Adds a fault (see zeda/sim.h) to the service's unit, or to the world for -1."""
        return self.check(self.library.zeda_sim_add_fault(service, json.dumps(fault).encode()))

    def fault_hits(self, handle):
        return self.library.zeda_sim_fault_hits(handle)

    def clear_faults(self, service):
        self.check(self.library.zeda_sim_clear_faults(service))

    def service_id(self, position):
        return self.library.zeda_sim_tb_service_id(position)

    def add_service(self, service, position=-1):
        return self.check(self.library.zeda_sim_tb_add_service(json.dumps(service).encode(),
                                                               position))

    def remove_service(self, service):
        self.check(self.library.zeda_sim_tb_remove_service(service))

    def unit_state(self, service):
        return json.loads(self.library.zeda_sim_tb_unit_state(service))

    def data(self, service):
        state = DataState()
        self.check(self.library.zeda_sim_tb_data(service, ctypes.byref(state)))
        return state

    def set_rate(self, service, rate):
        """Bytes per second, or "max"."""
        self.check(self.library.zeda_sim_tb_set_rate(service, 0 if rate == "max" else rate))

    def fill(self, service, count):
        self.check(self.library.zeda_sim_tb_fill(service, count))

    def usb_board_id(self, position):
        return self.library.zeda_sim_usb_board_id(position)

    def usb_board_state(self, board):
        self.library.zeda_sim_usb_board_state.restype = ctypes.c_char_p
        return json.loads(self.library.zeda_sim_usb_board_state(ctypes.c_int(board)))

    def usb_open_boards(self):
        """How many boards present a FrontPanel handle holds open."""
        boards = (self.usb_board_id(position)
                  for position in range(self.library.zeda_sim_usb_board_count()))
        return sum(self.usb_board_state(board)["open"] for board in boards)

    def usb_data(self, board):
        state = DataState()
        self.check(self.library.zeda_sim_usb_data(ctypes.c_int(board), ctypes.byref(state)))
        return state

    def usb_add_fault(self, board, fault):
        """Adds a board fault (see zeda/sim.h), or one on every FrontPanel call for -1."""
        return self.check(self.library.zeda_sim_usb_add_fault(ctypes.c_int(board),
                                                              json.dumps(fault).encode()))

    def usb_clear_faults(self, board):
        self.check(self.library.zeda_sim_usb_clear_faults(ctypes.c_int(board)))

    def usb_fill(self, board, count):
        """Puts count bytes of the generator's words into the board's FIFO now."""
        self.check(self.library.zeda_sim_usb_fill(ctypes.c_int(board), ctypes.c_uint64(count)))

    def usb_overlaps(self):
        """Calls on a FrontPanel handle that began while another call on it was in progress."""
        self.library.zeda_sim_usb_overlaps.restype = ctypes.c_int64
        return self.library.zeda_sim_usb_overlaps(-1)

    def trace_enable(self, on):
        """Turns the record of every call the simulator answers on or off; the previous setting."""
        return bool(self.library.zeda_sim_trace_enable(int(on)))

    def trace_clear(self):
        self.library.zeda_sim_trace_clear()

    def live_objects(self):
        """The stand-in objects still alive, by kind."""
        kinds = ("service", "iterator", "connection", "cf", "port", "message")
        return {kind: self.library.zeda_sim_live_objects(kind.encode()) for kind in kinds}

    def pulses(self, service, capacity=64):
        addresses = (ctypes.c_uint32 * capacity)()
        values = (ctypes.c_uint32 * capacity)()
        count = self.library.zeda_sim_tb_pulses(service, addresses, values, capacity)
        return [(addresses[i], values[i]) for i in range(min(count, capacity))]

    def usb_fill(self, board, count):
        """Puts count bytes of the generator's words into the board's FIFO now."""
        self.library.zeda_sim_usb_fill(ctypes.c_int(board), ctypes.c_uint64(count))

    def usb_overlaps(self):
        """Calls on a FrontPanel handle that began while another call on it was in progress."""
        self.library.zeda_sim_usb_overlaps.restype = ctypes.c_int64
        return self.library.zeda_sim_usb_overlaps(-1)
