#pragma once
// The part of the SDRplay API (version 3 interface) that the engine uses: the records
// it reads and edits, the callbacks it installs and the thirteen functions it binds at
// run time, with the values it passes. The stand-in library of the tests shares these
// declarations. Nothing here is used outside the SDRplay backend.
//
// The API hands out its own records and writes into ours, so every record has the
// binary layout of the vendor's 3.15 interface on 64-bit Linux (GCC, default packing):
// only the fields the engine touches are named, at the vendor's offsets, and every other
// byte is an explicit reserved member. The checks at the end fail the build on a slip.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/radio/library.hpp"

struct Options;

extern "C" {

using sdrplay_api_ErrT = int;  // 0: success
using sdrplay_api_HANDLE = void*;

// The tuner a device record, update or event names.
enum : int { sdrplay_api_Tuner_Neither = 0, sdrplay_api_Tuner_A = 1, sdrplay_api_Tuner_B = 2, sdrplay_api_Tuner_Both = 3 };
// RSPduo mode bits of a device record.
enum : int { sdrplay_api_RspDuoMode_Single_Tuner = 1 };
enum : int { sdrplay_api_ISOCH = 0, sdrplay_api_BULK = 1 };
enum : int { sdrplay_api_AGC_DISABLE = 0, sdrplay_api_AGC_50HZ = 2 };
enum : int { sdrplay_api_IF_Zero = 0 };
enum : int { sdrplay_api_LO_Auto = 1 };
enum : int {
    sdrplay_api_GainChange = 0,
    sdrplay_api_PowerOverloadChange = 1,
    sdrplay_api_DeviceRemoved = 2,
    sdrplay_api_RspDuoModeChange = 3,
    sdrplay_api_DeviceFailure = 4,
};
enum : int { sdrplay_api_Overload_Detected = 0, sdrplay_api_Overload_Corrected = 1 };

// Update reasons (bit set) and their extension (second bit set).
enum : unsigned {
    sdrplay_api_Update_Dev_Ppm = 0x2,
    sdrplay_api_Update_Rsp1a_BiasTControl = 0x10,
    sdrplay_api_Update_Rsp1a_RfNotchControl = 0x20,
    sdrplay_api_Update_Rsp2_BiasTControl = 0x80,
    sdrplay_api_Update_Rsp2_AmPortSelect = 0x100,
    sdrplay_api_Update_Rsp2_AntennaControl = 0x200,
    sdrplay_api_Update_Rsp2_RfNotchControl = 0x400,
    sdrplay_api_Update_Tuner_Gr = 0x8000,
    sdrplay_api_Update_Tuner_Frf = 0x20000,
    sdrplay_api_Update_Ctrl_Agc = 0x1000000,
    sdrplay_api_Update_Ctrl_OverloadMsgAck = 0x4000000,
    sdrplay_api_Update_RspDuo_BiasTControl = 0x8000000,
    sdrplay_api_Update_RspDuo_AmPortSelect = 0x10000000,  // tuner 1's AM port
    sdrplay_api_Update_RspDuo_Tuner1AmNotchControl = 0x20000000,
    sdrplay_api_Update_RspDuo_RfNotchControl = 0x40000000,
};
enum : unsigned {
    sdrplay_api_Update_Ext1_None = 0,
    sdrplay_api_Update_RspDx_BiasTControl = 0x2,
    sdrplay_api_Update_RspDx_AntennaControl = 0x4,
    sdrplay_api_Update_RspDx_RfNotchControl = 0x8,
};

// One receiver as GetDevices lists it (96 bytes).
struct sdrplay_api_DeviceT {
    char SerNo[64];
    unsigned char hwVer;
    unsigned char reserved0[3];
    int tuner;
    int rspDuoMode;
    unsigned char valid;
    unsigned char reserved1[11];  // padding, then the RSPduo sample rate of master and slave
    sdrplay_api_HANDLE dev;
};

// The device part of the parameters (64 bytes).
struct sdrplay_api_Rsp1aDevParamsT {
    unsigned char rfNotchEnable;
    unsigned char reserved0[1];  // DAB notch
};
struct sdrplay_api_RspDxDevParamsT {
    unsigned char reserved0[1];  // HDR mode
    unsigned char biasTEnable;
    unsigned char reserved1[2];
    int antennaSel;  // 0 A, 1 B, 2 C
    unsigned char rfNotchEnable;
    unsigned char reserved2[3];  // DAB notch, padding
};
struct sdrplay_api_DevParamsT {
    double ppm;
    double fsHz;
    unsigned char reserved0[20];  // sample-rate update flags, synchronous update, reset flags
    int mode;                     // isochronous or bulk
    unsigned char reserved1[4];   // samples per packet
    sdrplay_api_Rsp1aDevParamsT rsp1aParams;
    unsigned char reserved2[6];   // RSP2 and RSPduo reference outputs
    sdrplay_api_RspDxDevParamsT rspDxParams;
};

// The tuner part of one receive channel (72 bytes).
struct sdrplay_api_GainT {
    int gRdB;
    unsigned char LNAstate;
    unsigned char reserved0[19];  // update flag, minimum gain reduction, gain readings
};
struct sdrplay_api_TunerParamsT {
    int bwType;  // kHz
    int ifType;
    int loMode;
    sdrplay_api_GainT gain;
    unsigned char reserved0[4];
    double rfHz;
    unsigned char reserved1[24];  // RF update flag, DC offset tracking
};

// The control part of one receive channel (32 bytes).
struct sdrplay_api_DecimationT {
    unsigned char enable;
    unsigned char decimationFactor;
    unsigned char wideBandSignal;
};
struct sdrplay_api_AgcT {
    int enable;  // AGC mode
    int setPoint_dBfs;
    unsigned char reserved0[12];  // attack, decay and update settings
};
struct sdrplay_api_ControlParamsT {
    unsigned char dcEnable;
    unsigned char iqEnable;
    sdrplay_api_DecimationT decimation;
    unsigned char reserved0[3];
    sdrplay_api_AgcT agc;
    unsigned char reserved1[4];  // ADS-B mode
};

// The model parts of one receive channel.
struct sdrplay_api_Rsp1aTunerParamsT {
    unsigned char biasTEnable;
};
struct sdrplay_api_Rsp2TunerParamsT {
    unsigned char biasTEnable;
    unsigned char reserved0[3];
    int amPortSel;   // 1 Hi-Z (AM1), 0 AM2
    int antennaSel;  // 5 A, 6 B
    unsigned char rfNotchEnable;
    unsigned char reserved1[3];
};
struct sdrplay_api_RspDuoTunerParamsT {
    unsigned char biasTEnable;
    unsigned char reserved0[3];
    int tuner1AmPortSel;  // 1 Hi-Z, 0 AM2
    unsigned char tuner1AmNotchEnable;
    unsigned char rfNotchEnable;
    unsigned char reserved1[6];  // DAB notch, slave reset flags, padding
};

// One receive channel (144 bytes).
struct sdrplay_api_RxChannelParamsT {
    sdrplay_api_TunerParamsT tunerParams;
    sdrplay_api_ControlParamsT ctrlParams;
    sdrplay_api_Rsp1aTunerParamsT rsp1aTunerParams;
    unsigned char reserved0[3];
    sdrplay_api_Rsp2TunerParamsT rsp2TunerParams;
    sdrplay_api_RspDuoTunerParamsT rspDuoTunerParams;
    unsigned char reserved1[4];  // RSPdx HDR bandwidth
};

// What GetDeviceParams hands out (24 bytes).
struct sdrplay_api_DeviceParamsT {
    sdrplay_api_DevParamsT* devParams;
    sdrplay_api_RxChannelParamsT* rxChannelA;
    unsigned char reserved0[8];  // tuner B's channel
};

// The stream callback's parameters (20 bytes).
struct sdrplay_api_StreamCbParamsT {
    unsigned int firstSampleNum;
    unsigned char reserved0[4];  // gain changed
    int rfChanged;               // the RF frequency change has taken effect
    unsigned char reserved1[8];  // sample rate changed, sample count
};

// The event callback's parameters, by event (16 bytes).
union sdrplay_api_EventParamsT {
    struct {
        unsigned int gRdB;
    } gainParams;
    struct {
        int powerOverloadChangeType;
    } powerOverloadParams;
    alignas(8) unsigned char reserved0[16];  // the gain event's LNA reduction and current gain
};

using sdrplay_api_StreamCallback_t = void (*)(short* xi, short* xq, sdrplay_api_StreamCbParamsT* params,
                                              unsigned int numSamples, unsigned int reset, void* cbContext);
using sdrplay_api_EventCallback_t = void (*)(int eventId, int tuner, sdrplay_api_EventParamsT* params,
                                             void* cbContext);
struct sdrplay_api_CallbackFnsT {
    sdrplay_api_StreamCallback_t StreamACbFn;
    sdrplay_api_StreamCallback_t StreamBCbFn;
    sdrplay_api_EventCallback_t EventCbFn;
};

using sdrplay_api_Open_t = sdrplay_api_ErrT (*)();
using sdrplay_api_Close_t = sdrplay_api_ErrT (*)();
using sdrplay_api_ApiVersion_t = sdrplay_api_ErrT (*)(float* version);
using sdrplay_api_LockDeviceApi_t = sdrplay_api_ErrT (*)();
using sdrplay_api_UnlockDeviceApi_t = sdrplay_api_ErrT (*)();
using sdrplay_api_GetDevices_t = sdrplay_api_ErrT (*)(sdrplay_api_DeviceT* devices, unsigned int* numDevs,
                                                      unsigned int maxDevs);
using sdrplay_api_SelectDevice_t = sdrplay_api_ErrT (*)(sdrplay_api_DeviceT* device);
using sdrplay_api_ReleaseDevice_t = sdrplay_api_ErrT (*)(sdrplay_api_DeviceT* device);
using sdrplay_api_GetDeviceParams_t = sdrplay_api_ErrT (*)(sdrplay_api_HANDLE dev, sdrplay_api_DeviceParamsT** params);
using sdrplay_api_Init_t = sdrplay_api_ErrT (*)(sdrplay_api_HANDLE dev, sdrplay_api_CallbackFnsT* callbacks,
                                                void* cbContext);
using sdrplay_api_Uninit_t = sdrplay_api_ErrT (*)(sdrplay_api_HANDLE dev);
using sdrplay_api_Update_t = sdrplay_api_ErrT (*)(sdrplay_api_HANDLE dev, int tuner, unsigned reasons,
                                                  unsigned extension);
using sdrplay_api_GetErrorString_t = const char* (*)(sdrplay_api_ErrT error);

}  // extern "C"

// The vendor's layout, byte for byte. Its enums are 4 bytes wide.
static_assert(sizeof(void*) == 8 && alignof(double) == 8, "the SDRplay records are laid out for 64-bit builds");

static_assert(sizeof(sdrplay_api_DeviceT) == 96 && alignof(sdrplay_api_DeviceT) == 8);
static_assert(offsetof(sdrplay_api_DeviceT, SerNo) == 0);
static_assert(offsetof(sdrplay_api_DeviceT, hwVer) == 64);
static_assert(offsetof(sdrplay_api_DeviceT, tuner) == 68);
static_assert(offsetof(sdrplay_api_DeviceT, rspDuoMode) == 72);
static_assert(offsetof(sdrplay_api_DeviceT, valid) == 76);
static_assert(offsetof(sdrplay_api_DeviceT, dev) == 88);

static_assert(sizeof(sdrplay_api_Rsp1aDevParamsT) == 2);
static_assert(offsetof(sdrplay_api_Rsp1aDevParamsT, rfNotchEnable) == 0);
static_assert(sizeof(sdrplay_api_RspDxDevParamsT) == 12 && alignof(sdrplay_api_RspDxDevParamsT) == 4);
static_assert(offsetof(sdrplay_api_RspDxDevParamsT, biasTEnable) == 1);
static_assert(offsetof(sdrplay_api_RspDxDevParamsT, antennaSel) == 4);
static_assert(offsetof(sdrplay_api_RspDxDevParamsT, rfNotchEnable) == 8);
static_assert(sizeof(sdrplay_api_DevParamsT) == 64 && alignof(sdrplay_api_DevParamsT) == 8);
static_assert(offsetof(sdrplay_api_DevParamsT, ppm) == 0);
static_assert(offsetof(sdrplay_api_DevParamsT, fsHz) == 8);
static_assert(offsetof(sdrplay_api_DevParamsT, mode) == 36);
static_assert(offsetof(sdrplay_api_DevParamsT, rsp1aParams) == 44);
static_assert(offsetof(sdrplay_api_DevParamsT, rspDxParams) == 52);

static_assert(sizeof(sdrplay_api_GainT) == 24 && alignof(sdrplay_api_GainT) == 4);
static_assert(offsetof(sdrplay_api_GainT, gRdB) == 0);
static_assert(offsetof(sdrplay_api_GainT, LNAstate) == 4);
static_assert(sizeof(sdrplay_api_TunerParamsT) == 72 && alignof(sdrplay_api_TunerParamsT) == 8);
static_assert(offsetof(sdrplay_api_TunerParamsT, bwType) == 0);
static_assert(offsetof(sdrplay_api_TunerParamsT, ifType) == 4);
static_assert(offsetof(sdrplay_api_TunerParamsT, loMode) == 8);
static_assert(offsetof(sdrplay_api_TunerParamsT, gain) == 12);
static_assert(offsetof(sdrplay_api_TunerParamsT, rfHz) == 40);

static_assert(sizeof(sdrplay_api_DecimationT) == 3);
static_assert(offsetof(sdrplay_api_DecimationT, enable) == 0);
static_assert(offsetof(sdrplay_api_DecimationT, decimationFactor) == 1);
static_assert(offsetof(sdrplay_api_DecimationT, wideBandSignal) == 2);
static_assert(sizeof(sdrplay_api_AgcT) == 20 && alignof(sdrplay_api_AgcT) == 4);
static_assert(offsetof(sdrplay_api_AgcT, enable) == 0);
static_assert(offsetof(sdrplay_api_AgcT, setPoint_dBfs) == 4);
static_assert(sizeof(sdrplay_api_ControlParamsT) == 32 && alignof(sdrplay_api_ControlParamsT) == 4);
static_assert(offsetof(sdrplay_api_ControlParamsT, dcEnable) == 0);
static_assert(offsetof(sdrplay_api_ControlParamsT, iqEnable) == 1);
static_assert(offsetof(sdrplay_api_ControlParamsT, decimation) == 2);
static_assert(offsetof(sdrplay_api_ControlParamsT, agc) == 8);

static_assert(sizeof(sdrplay_api_Rsp1aTunerParamsT) == 1);
static_assert(offsetof(sdrplay_api_Rsp1aTunerParamsT, biasTEnable) == 0);
static_assert(sizeof(sdrplay_api_Rsp2TunerParamsT) == 16 && alignof(sdrplay_api_Rsp2TunerParamsT) == 4);
static_assert(offsetof(sdrplay_api_Rsp2TunerParamsT, biasTEnable) == 0);
static_assert(offsetof(sdrplay_api_Rsp2TunerParamsT, amPortSel) == 4);
static_assert(offsetof(sdrplay_api_Rsp2TunerParamsT, antennaSel) == 8);
static_assert(offsetof(sdrplay_api_Rsp2TunerParamsT, rfNotchEnable) == 12);
static_assert(sizeof(sdrplay_api_RspDuoTunerParamsT) == 16 && alignof(sdrplay_api_RspDuoTunerParamsT) == 4);
static_assert(offsetof(sdrplay_api_RspDuoTunerParamsT, biasTEnable) == 0);
static_assert(offsetof(sdrplay_api_RspDuoTunerParamsT, tuner1AmPortSel) == 4);
static_assert(offsetof(sdrplay_api_RspDuoTunerParamsT, tuner1AmNotchEnable) == 8);
static_assert(offsetof(sdrplay_api_RspDuoTunerParamsT, rfNotchEnable) == 9);

static_assert(sizeof(sdrplay_api_RxChannelParamsT) == 144 && alignof(sdrplay_api_RxChannelParamsT) == 8);
static_assert(offsetof(sdrplay_api_RxChannelParamsT, tunerParams) == 0);
static_assert(offsetof(sdrplay_api_RxChannelParamsT, ctrlParams) == 72);
static_assert(offsetof(sdrplay_api_RxChannelParamsT, rsp1aTunerParams) == 104);
static_assert(offsetof(sdrplay_api_RxChannelParamsT, rsp2TunerParams) == 108);
static_assert(offsetof(sdrplay_api_RxChannelParamsT, rspDuoTunerParams) == 124);

static_assert(sizeof(sdrplay_api_DeviceParamsT) == 24);
static_assert(offsetof(sdrplay_api_DeviceParamsT, devParams) == 0);
static_assert(offsetof(sdrplay_api_DeviceParamsT, rxChannelA) == 8);

static_assert(sizeof(sdrplay_api_StreamCbParamsT) == 20 && alignof(sdrplay_api_StreamCbParamsT) == 4);
static_assert(offsetof(sdrplay_api_StreamCbParamsT, firstSampleNum) == 0);
static_assert(offsetof(sdrplay_api_StreamCbParamsT, rfChanged) == 8);

static_assert(sizeof(sdrplay_api_EventParamsT) == 16 && alignof(sdrplay_api_EventParamsT) == 8);
static_assert(offsetof(sdrplay_api_EventParamsT, gainParams) == 0);
static_assert(offsetof(sdrplay_api_EventParamsT, powerOverloadParams) == 0);

static_assert(sizeof(sdrplay_api_CallbackFnsT) == 24);
static_assert(offsetof(sdrplay_api_CallbackFnsT, StreamACbFn) == 0);
static_assert(offsetof(sdrplay_api_CallbackFnsT, StreamBCbFn) == 8);
static_assert(offsetof(sdrplay_api_CallbackFnsT, EventCbFn) == 16);

// The bound and opened SDRplay API. The constructor loads, binds, opens and checks the
// version; it throws with nothing left loaded or open. The destructor closes the API and
// unloads the library.
class SdrApi {
public:
    explicit SdrApi(const Options& options);
    ~SdrApi();
    SdrApi(const SdrApi&) = delete;
    SdrApi& operator=(const SdrApi&) = delete;

    // Returns on success; otherwise throws "<what>: <the API's text>".
    void check(sdrplay_api_ErrT error, const char* what) const;
    // The API's text for an error, empty when it has none.
    std::string error_text(sdrplay_api_ErrT error) const;
    // The receivers GetDevices lists, at most 16; throws "Enumerate devices: <the API's text>".
    std::vector<sdrplay_api_DeviceT> receivers() const;

    sdrplay_api_Open_t open = nullptr;
    sdrplay_api_Close_t close = nullptr;
    sdrplay_api_ApiVersion_t version = nullptr;
    sdrplay_api_LockDeviceApi_t lock = nullptr;
    sdrplay_api_UnlockDeviceApi_t unlock = nullptr;
    sdrplay_api_GetDevices_t devices = nullptr;
    sdrplay_api_SelectDevice_t select = nullptr;
    sdrplay_api_ReleaseDevice_t release = nullptr;
    sdrplay_api_GetDeviceParams_t parameters = nullptr;
    sdrplay_api_Init_t init = nullptr;
    sdrplay_api_Uninit_t uninit = nullptr;
    sdrplay_api_Update_t update = nullptr;
    sdrplay_api_GetErrorString_t error_string = nullptr;

private:
    std::unique_ptr<Library> library_;
};

// The model name of a device record's hardware version ("Unknown RSP" for others).
const char* sdrplay_model_name(unsigned char hardware_version);
// The serial number of a device record.
std::string sdrplay_serial(const sdrplay_api_DeviceT& device);
