// libokFrontPanel.so: the FrontPanel C functions, each forwarding to the simulated boards of
// libzeda_sim.so, which also holds the handles, the faults and the trace.
#include "zeda/sim/frontpanel.h"

#include "frontpanel_calls.hpp"

namespace fp = zeda::sim::fp;

extern "C" {

// The definitions here take their default visibility from okDLLEXPORT on the header's
// declarations, so each signature must stay identical to its declaration. The handle is an opaque
// pointer that the caller passes back unchanged until okFrontPanel_Destruct.
okFrontPanel_HANDLE okFrontPanel_Construct(void) { return fp::construct(); }
void okFrontPanel_Destruct(okFrontPanel_HANDLE hnd) { fp::destruct(hnd); }

int okFrontPanel_GetDeviceCount(okFrontPanel_HANDLE hnd) { return fp::get_device_count(hnd); }
int okFrontPanel_GetDeviceListModel(okFrontPanel_HANDLE hnd, int num) {
  return fp::get_device_list_model(hnd, num);
}
// No buffer size is passed, so the caller must provide at least 11 bytes: 10 characters and the
// NUL.
void okFrontPanel_GetDeviceListSerial(okFrontPanel_HANDLE hnd, int num, char* buf) {
  fp::get_device_list_serial(hnd, num, buf);
}

ok_ErrorCode okFrontPanel_OpenBySerial(okFrontPanel_HANDLE hnd, const char* serial) {
  // The cast changes the type but maps nothing, here and in the functions below, so the numbers
  // that the fp calls return must be those of ok_ErrorCode, such as -8 for ok_DeviceNotOpen.
  return ok_ErrorCode(fp::open_by_serial(hnd, serial));
}
void okFrontPanel_Close(okFrontPanel_HANDLE hnd) { fp::close(hnd); }
ok_ErrorCode okFrontPanel_ResetFPGA(okFrontPanel_HANDLE hnd) {
  return ok_ErrorCode(fp::reset_fpga(hnd));
}
ok_ErrorCode okFrontPanel_ConfigureFPGA(okFrontPanel_HANDLE hnd, const char* strFilename) {
  return ok_ErrorCode(fp::configure_fpga(hnd, strFilename));
}
int okFrontPanel_IsFrontPanelEnabled(okFrontPanel_HANDLE hnd) {
  return fp::is_frontpanel_enabled(hnd);
}
void okFrontPanel_SetTimeout(okFrontPanel_HANDLE hnd, int timeout) {
  fp::set_timeout(hnd, timeout);
}

// In the FrontPanel API this only stages the bits selected by mask, and okFrontPanel_UpdateWireIns
// sends them to the device. With val 0x2 and mask 0x3, bit 1 is set, bit 0 is cleared and the
// other bits keep their staged values.
ok_ErrorCode okFrontPanel_SetWireInValue(okFrontPanel_HANDLE hnd, int ep, unsigned long val,
                                         unsigned long mask) {
  return ok_ErrorCode(fp::set_wire_in_value(hnd, ep, val, mask));
}
ok_ErrorCode okFrontPanel_UpdateWireIns(okFrontPanel_HANDLE hnd) {
  return ok_ErrorCode(fp::update_wire_ins(hnd));
}
ok_ErrorCode okFrontPanel_UpdateWireOuts(okFrontPanel_HANDLE hnd) {
  return ok_ErrorCode(fp::update_wire_outs(hnd));
}
// The API reads the value captured by the last okFrontPanel_UpdateWireOuts, so that call comes
// first. The full result is data, with no room for an error code.
unsigned long okFrontPanel_GetWireOutValue(okFrontPanel_HANDLE hnd, int epAddr) {
  return fp::get_wire_out_value(hnd, epAddr);
}
ok_ErrorCode okFrontPanel_ActivateTriggerIn(okFrontPanel_HANDLE hnd, int epAddr, int bit) {
  return ok_ErrorCode(fp::activate_trigger_in(hnd, epAddr, bit));
}

// The pipe functions return a plain long without a cast, because one value carries either a byte
// count or a negative error code.
long okFrontPanel_WriteToPipeIn(okFrontPanel_HANDLE hnd, int epAddr, long length,
                                const unsigned char* data) {
  return fp::write_to_pipe_in(hnd, epAddr, length, data);
}
long okFrontPanel_ReadFromPipeOut(okFrontPanel_HANDLE hnd, int epAddr, long length,
                                  unsigned char* data) {
  return fp::read_from_pipe_out(hnd, epAddr, length, data);
}
long okFrontPanel_WriteToBlockPipeIn(okFrontPanel_HANDLE hnd, int epAddr, int blockSize,
                                     long length, const unsigned char* data) {
  return fp::write_to_block_pipe_in(hnd, epAddr, blockSize, length, data);
}
long okFrontPanel_ReadFromBlockPipeOut(okFrontPanel_HANDLE hnd, int epAddr, int blockSize,
                                       long length, unsigned char* data) {
  return fp::read_from_block_pipe_out(hnd, epAddr, blockSize, length, data);
}

}  // extern "C"
