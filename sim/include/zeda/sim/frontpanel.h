/* FrontPanel C interface for systems without the vendor's library: the twenty functions that the
 * USB plug-in calls, with the published C signatures and error codes. libokFrontPanel.so defines
 * them over the simulated USB boards of the world (see zeda/sim.h). */
#ifndef ZEDA_SIM_FRONTPANEL_H
#define ZEDA_SIM_FRONTPANEL_H

#if defined(__GNUC__)
#define okDLLEXPORT __attribute__((visibility("default")))
#else
#define okDLLEXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void* okFrontPanel_HANDLE;

typedef enum {
  ok_NoError = 0,
  ok_Failed = -1,
  ok_Timeout = -2,
  ok_DoneNotHigh = -3,
  ok_TransferError = -4,
  ok_CommunicationError = -5,
  ok_InvalidBitstream = -6,
  ok_FileError = -7,
  ok_DeviceNotOpen = -8,
  ok_InvalidEndpoint = -9,
  ok_InvalidBlockSize = -10,
  ok_I2CRestrictedAddress = -11,
  ok_I2CBitError = -12,
  ok_I2CNack = -13,
  ok_I2CUnknownStatus = -14,
  ok_UnsupportedFeature = -15,
  ok_FIFOUnderflow = -16,
  ok_FIFOOverflow = -17,
  ok_DataAlignmentError = -18,
  ok_InvalidResetProfile = -19,
  ok_InvalidParameter = -20
} ok_ErrorCode;

okDLLEXPORT okFrontPanel_HANDLE okFrontPanel_Construct(void);
okDLLEXPORT void okFrontPanel_Destruct(okFrontPanel_HANDLE hnd);

okDLLEXPORT int okFrontPanel_GetDeviceCount(okFrontPanel_HANDLE hnd);
okDLLEXPORT int okFrontPanel_GetDeviceListModel(okFrontPanel_HANDLE hnd, int num);
/* Writes at most 10 characters and a NUL. */
okDLLEXPORT void okFrontPanel_GetDeviceListSerial(okFrontPanel_HANDLE hnd, int num, char* buf);

okDLLEXPORT ok_ErrorCode okFrontPanel_OpenBySerial(okFrontPanel_HANDLE hnd, const char* serial);
okDLLEXPORT void okFrontPanel_Close(okFrontPanel_HANDLE hnd);
okDLLEXPORT ok_ErrorCode okFrontPanel_ResetFPGA(okFrontPanel_HANDLE hnd);
okDLLEXPORT ok_ErrorCode okFrontPanel_ConfigureFPGA(okFrontPanel_HANDLE hnd, const char* strFilename);
/* 1 when the loaded FPGA image answers FrontPanel, else 0. */
okDLLEXPORT int okFrontPanel_IsFrontPanelEnabled(okFrontPanel_HANDLE hnd);
okDLLEXPORT void okFrontPanel_SetTimeout(okFrontPanel_HANDLE hnd, int timeout);

okDLLEXPORT ok_ErrorCode okFrontPanel_SetWireInValue(okFrontPanel_HANDLE hnd, int ep,
                                                     unsigned long val, unsigned long mask);
okDLLEXPORT ok_ErrorCode okFrontPanel_UpdateWireIns(okFrontPanel_HANDLE hnd);
okDLLEXPORT ok_ErrorCode okFrontPanel_UpdateWireOuts(okFrontPanel_HANDLE hnd);
okDLLEXPORT unsigned long okFrontPanel_GetWireOutValue(okFrontPanel_HANDLE hnd, int epAddr);
okDLLEXPORT ok_ErrorCode okFrontPanel_ActivateTriggerIn(okFrontPanel_HANDLE hnd, int epAddr,
                                                        int bit);

/* Pipe transfers return the bytes moved, or a negative ok_ErrorCode. */
okDLLEXPORT long okFrontPanel_WriteToPipeIn(okFrontPanel_HANDLE hnd, int epAddr, long length,
                                            const unsigned char* data);
okDLLEXPORT long okFrontPanel_ReadFromPipeOut(okFrontPanel_HANDLE hnd, int epAddr, long length,
                                              unsigned char* data);
okDLLEXPORT long okFrontPanel_WriteToBlockPipeIn(okFrontPanel_HANDLE hnd, int epAddr,
                                                 int blockSize, long length,
                                                 const unsigned char* data);
okDLLEXPORT long okFrontPanel_ReadFromBlockPipeOut(okFrontPanel_HANDLE hnd, int epAddr,
                                                   int blockSize, long length,
                                                   unsigned char* data);

#ifdef __cplusplus
}
#endif

#endif /* ZEDA_SIM_FRONTPANEL_H */
