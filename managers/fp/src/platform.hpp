// The FrontPanel interface of the USB plug-in: the vendor's okFrontPanel.h where its SDK is
// installed, elsewhere the C functions of the simulator's stand-in behind a wrapper of the same
// shape. The rest of the plug-in includes only this.
#pragma once

#if __has_include(<okFrontPanel.h>)
#include <okFrontPanel.h>
#else
#include <zeda/sim/frontpanel.h>

#include <string>

namespace OpalKellyLegacy {

// Owns one FrontPanel handle; every member calls the function of the same name on it.
class okCFrontPanel {
 public:
  // Each value is the C constant itself, so the casts below keep the number and an error text can
  // print it unchanged.
  enum ErrorCode {
    NoError = ok_NoError,
    Failed = ok_Failed,
    Timeout = ok_Timeout,
    DoneNotHigh = ok_DoneNotHigh,
    TransferError = ok_TransferError,
    CommunicationError = ok_CommunicationError,
    InvalidBitstream = ok_InvalidBitstream,
    FileError = ok_FileError,
    DeviceNotOpen = ok_DeviceNotOpen,
    InvalidEndpoint = ok_InvalidEndpoint,
    InvalidBlockSize = ok_InvalidBlockSize,
    I2CRestrictedAddress = ok_I2CRestrictedAddress,
    I2CBitError = ok_I2CBitError,
    I2CNack = ok_I2CNack,
    I2CUnknownStatus = ok_I2CUnknownStatus,
    UnsupportedFeature = ok_UnsupportedFeature,
    FIFOUnderflow = ok_FIFOUnderflow,
    FIFOOverflow = ok_FIFOOverflow,
    DataAlignmentError = ok_DataAlignmentError,
    InvalidResetProfile = ok_InvalidResetProfile,
    InvalidParameter = ok_InvalidParameter
  };

  okCFrontPanel() : h_(okFrontPanel_Construct()) {}
  // An open board is released here too, with no Close before it; a failed bring-up counts on that
  // to leave the board free for the next open.
  ~okCFrontPanel() { okFrontPanel_Destruct(h_); }
  // A copy would destruct the same handle twice. Deleting it also rules out moves, so an owner
  // that must hand the panel on holds it by pointer.
  okCFrontPanel(const okCFrontPanel&) = delete;
  okCFrontPanel& operator=(const okCFrontPanel&) = delete;

  int GetDeviceCount() { return okFrontPanel_GetDeviceCount(h_); }
  int GetDeviceListModel(int num) { return okFrontPanel_GetDeviceListModel(h_, num); }
  // buf: at least 11 characters.
  void GetDeviceListSerial(int num, char* buf) { okFrontPanel_GetDeviceListSerial(h_, num, buf); }

  ErrorCode OpenBySerial(const std::string& serial = "") {
    return ErrorCode(okFrontPanel_OpenBySerial(h_, serial.c_str()));
  }
  void Close() { okFrontPanel_Close(h_); }
  ErrorCode ResetFPGA() { return ErrorCode(okFrontPanel_ResetFPGA(h_)); }
  ErrorCode ConfigureFPGA(const std::string& filename) {
    return ErrorCode(okFrontPanel_ConfigureFPGA(h_, filename.c_str()));
  }
  // Anything but 1 becomes false, so a board lost after ConfigureFPGA shows up as not enabled,
  // without an error code.
  bool IsFrontPanelEnabled() { return okFrontPanel_IsFrontPanelEnabled(h_) == 1; }
  void SetTimeout(int timeout) { okFrontPanel_SetTimeout(h_, timeout); }

  // Only stages the bits set in mask; UpdateWireIns sends them. Value 4 with mask 4 changes bit 2
  // alone, while the default mask replaces all 32 bits.
  ErrorCode SetWireInValue(int ep, unsigned int val, unsigned int mask = 0xFFFFFFFF) {
    return ErrorCode(okFrontPanel_SetWireInValue(h_, ep, val, mask));
  }
  ErrorCode UpdateWireIns() { return ErrorCode(okFrontPanel_UpdateWireIns(h_)); }
  ErrorCode UpdateWireOuts() { return ErrorCode(okFrontPanel_UpdateWireOuts(h_)); }
  // Gives the value fetched by the last UpdateWireOuts and has no way to report failure, so check
  // that call's result first.
  unsigned long GetWireOutValue(int epAddr) { return okFrontPanel_GetWireOutValue(h_, epAddr); }
  // bit is an index, not a mask: 9 pulses bit 9.
  ErrorCode ActivateTriggerIn(int epAddr, int bit) {
    return ErrorCode(okFrontPanel_ActivateTriggerIn(h_, epAddr, bit));
  }

  long WriteToPipeIn(int epAddr, long length, unsigned char* data) {
    return okFrontPanel_WriteToPipeIn(h_, epAddr, length, data);
  }
  long ReadFromPipeOut(int epAddr, long length, unsigned char* data) {
    return okFrontPanel_ReadFromPipeOut(h_, epAddr, length, data);
  }
  long WriteToBlockPipeIn(int epAddr, int blockSize, long length, unsigned char* data) {
    return okFrontPanel_WriteToBlockPipeIn(h_, epAddr, blockSize, length, data);
  }
  // Returns the byte count, or a negative error code, hence long and not ErrorCode. length must be
  // a multiple of blockSize: with blocks of 1024, the stream pump cuts 5000 waiting bytes to 4096.
  long ReadFromBlockPipeOut(int epAddr, int blockSize, long length, unsigned char* data) {
    return okFrontPanel_ReadFromBlockPipeOut(h_, epAddr, blockSize, length, data);
  }

 private:
  okFrontPanel_HANDLE h_;
};

}  // namespace OpalKellyLegacy
#endif
