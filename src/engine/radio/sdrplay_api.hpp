#pragma once
// The part of the SDRplay API (version 3 interface) that the engine uses: the records
// it reads and edits, the callbacks it installs and the thirteen functions it binds at
// run time, with the values it passes. The stand-in library of the tests shares these
// declarations. Nothing here is used outside the SDRplay backend.
#include <memory>
#include <string>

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
    sdrplay_api_Update_RspDuo_Tuner1AmPortSelect = 0x10000000,
    sdrplay_api_Update_RspDuo_Tuner1AmNotchControl = 0x20000000,
    sdrplay_api_Update_RspDuo_RfNotchControl = 0x40000000,
};
enum : unsigned {
    sdrplay_api_Update_Ext1_None = 0,
    sdrplay_api_Update_RspDx_BiasTControl = 0x2,
    sdrplay_api_Update_RspDx_AntennaControl = 0x4,
    sdrplay_api_Update_RspDx_RfNotchControl = 0x8,
};

struct sdrplay_api_DeviceT {
    char SerNo[64];
    unsigned char hwVer;
    int tuner;
    int rspDuoMode;
    unsigned char valid;
    sdrplay_api_HANDLE dev;
};

struct sdrplay_api_Rsp1aDevParamsT {
    unsigned char rfNotchEnable;
};
struct sdrplay_api_RspDxDevParamsT {
    unsigned char rfNotchEnable;
    unsigned char biasTEnable;
    int antennaSel;  // 0 A, 1 B, 2 C
};
struct sdrplay_api_DevParamsT {
    double fsHz;
    double ppm;
    int mode;  // isochronous or bulk
    sdrplay_api_Rsp1aDevParamsT rsp1aParams;
    sdrplay_api_RspDxDevParamsT rspDxParams;
};

struct sdrplay_api_GainT {
    int gRdB;
    unsigned char LNAstate;
};
struct sdrplay_api_TunerParamsT {
    int bwType;  // kHz
    int ifType;
    int loMode;
    sdrplay_api_GainT gain;
    double rfHz;
};
struct sdrplay_api_DecimationT {
    unsigned char enable;
    unsigned char decimationFactor;
    unsigned char wideBandSignal;
};
struct sdrplay_api_AgcT {
    int enable;  // AGC mode
    int setPoint_dBfs;
};
struct sdrplay_api_ControlParamsT {
    unsigned char dcEnable;
    unsigned char iqEnable;
    sdrplay_api_DecimationT decimation;
    sdrplay_api_AgcT agc;
};
struct sdrplay_api_Rsp1aTunerParamsT {
    unsigned char biasTEnable;
};
struct sdrplay_api_Rsp2TunerParamsT {
    unsigned char biasTEnable;
    int amPortSel;   // 1 Hi-Z (AM1), 0 AM2
    int antennaSel;  // 5 A, 6 B
    unsigned char rfNotchEnable;
};
struct sdrplay_api_RspDuoTunerParamsT {
    unsigned char biasTEnable;
    int tuner1AmPortSel;  // 1 Hi-Z, 0 AM2
    unsigned char tuner1AmNotchEnable;
    unsigned char rfNotchEnable;
};
struct sdrplay_api_RxChannelParamsT {
    sdrplay_api_TunerParamsT tunerParams;
    sdrplay_api_ControlParamsT ctrlParams;
    sdrplay_api_Rsp1aTunerParamsT rsp1aTunerParams;
    sdrplay_api_Rsp2TunerParamsT rsp2TunerParams;
    sdrplay_api_RspDuoTunerParamsT rspDuoTunerParams;
};
struct sdrplay_api_DeviceParamsT {
    sdrplay_api_DevParamsT* devParams;
    sdrplay_api_RxChannelParamsT* rxChannelA;
};

struct sdrplay_api_StreamCbParamsT {
    unsigned int firstSampleNum;
    int rfChanged;  // the RF frequency change has taken effect
};
struct sdrplay_api_EventParamsT {
    union {
        struct {
            unsigned int gRdB;
        } gainParams;
        struct {
            int powerOverloadChangeType;
        } powerOverloadParams;
    };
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

// A library loaded at run time; unloads it when destroyed.
class Library {
public:
    explicit Library(void* handle) : handle_(handle) {}
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    // Throws "<name>: not found" when the library does not export it.
    void* symbol(const char* name);

private:
    void* handle_;
};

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
