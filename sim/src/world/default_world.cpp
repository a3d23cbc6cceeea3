// The world that runs when nothing else is configured: a service without the vendor property and
// one "Brev" unit with bootloader, rhd, rhs and np images, booted into the bootloader; one USB
// board. Missing fields of any configuration take the values given here.
#include "config.hpp"

namespace zeda::sim {

const char* default_world_text() {
  return R"json({
  "thunderbolt": {
    "services": [
      {"property": null, "unit": null},
      {"property": "0x903410ee", "unit": {
        "identity": {"vendor": "Xilinx", "flash": "S25FL256", "model": "Brev", "serial": 4660,
                     "rhd": 2, "rhs": 2},
        "unit_id": [1, 171], "expander": false, "boot": "0x000000",
        "images": {
          "0x000000": {"kind": "normal",
                       "status_text": "Build: 2024-03-01\nTarget: bootloader\nGit: rel-4 -3-gabc\n"},
          "0x300000": {"kind": "normal",
                       "status_text": "Build: 2024-03-01\nTarget: rhd\nGit: rel-4 -3-gabc\n"},
          "0x700000": {"kind": "normal",
                       "status_text": "Build: 2024-03-01\nTarget: rhs\nGit: rel-4 -3-gabc\n"},
          "0xB00000": {"kind": "np", "np": {"model": 1, "np_count": 1, "rhd_count": 2,
                                            "serial": 4660, "usr_access": 2385566558}}
        },
        "data": {"rate": 16000000, "fifo_bytes": 67108864},
        "running_at_power_up": false, "stop_delay_ms": 5, "overflow_at_power_up": false,
        "waiting_bytes_at_power_up": 0,
        "reboot": {"leave_ms": 20, "return_ms": 200},
        "idcode": "0x13636093", "icap_done_polls": 1, "erase_ms": 2, "program_us": 20,
        "faults": []}}
    ],
    "faults": []
  },
  "usb": {
    "boards": [
      {"model": 43, "serial": "SIM0000001", "ready_after_ms": 0, "configure": [0],
       "frontpanel_enabled": true,
       "wire_outs": {"0x31": 33554434, "0x32": 4660, "0x35": 0, "0x3F": 2024061512},
       "data": {"rate": 16000000, "fifo_bytes": 67108864}, "faults": []}
    ]
  }
}
)json";
}

}  // namespace zeda::sim
