// Kestrel: H.264 encoding for capture hosts.
//
// Everything a host compiles against. The host loads the library (Kestrel_x64),
// creates one encoder object per stream with CreateKestrel, drives it through
// the CKestrel interface and destroys it with DeleteKestrel.
//
// Binary interface: CKestrel is a table of fourteen slots in a fixed order
// that must never change: slot 0 destroys the object, slots 1 to 13 are the
// operations below. On Windows the table is the one MSVC lays out, whichever
// compiler builds the host or the library: slot 0 is a single entry, the
// deleting destructor void* (unsigned int flags), where flag bit 0 gives the
// memory back, returning the object's address. g++ (mingw) would give a
// virtual destructor two entries, so for it the header declares that entry
// itself. Elsewhere the table is the platform's C++ ABI (g++ and clang: two
// destructor entries, then the thirteen operations).
#ifndef KESTREL_H
#define KESTREL_H

#include <stdint.h>

// The version of this header and of the library built with it. The build
// reads its project version from these three lines, so they are the one
// place it is written.
#define KESTREL_VERSION_MAJOR 0
#define KESTREL_VERSION_MINOR 2
#define KESTREL_VERSION_PATCH 0

#if defined(_WIN32)
#include <windows.h>
#else
// Outside Windows the few Win32 base types of the interface are defined here
// (and, with the same guards, by the library's own platform layer).
#ifndef KESTREL_WIN32_BASE_TYPES
#define KESTREL_WIN32_BASE_TYPES
typedef int32_t HRESULT;  // 32 bits on every platform: failures are negative
#ifndef GUID_DEFINED
#define GUID_DEFINED
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
#endif
#ifndef S_OK
#define S_OK ((HRESULT)0)
#define E_FAIL ((HRESULT)0x80004005)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define E_POINTER ((HRESULT)0x80004003)
#define E_ACCESSDENIED ((HRESULT)0x80070005)
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)
#endif
#endif
#endif

// An operation that was not carried out, with nothing changed; the object
// stays usable (EncodeFrame: the frame was not taken; Flush: the drain did
// not finish).
#define KESTREL_NOT_DONE ((HRESULT)1)
// Negative values above -100 are video API statuses passed through unchanged,
// for example -2 (null pointer), -3 (unsupported), -4 (memory allocation),
// -8 (not initialised: the encoder was not started).

// Names for the values a host meets most, so that it need not include the
// video API's headers: the pass-through statuses above (named after the
// video API's mfxStatus values) and the layouts of FrameFormat::inputFormat.
#define KESTREL_ERR_NULL_PTR ((HRESULT)-2)         // MFX_ERR_NULL_PTR
#define KESTREL_ERR_UNSUPPORTED ((HRESULT)-3)      // MFX_ERR_UNSUPPORTED
#define KESTREL_ERR_MEMORY_ALLOC ((HRESULT)-4)     // MFX_ERR_MEMORY_ALLOC
#define KESTREL_ERR_NOT_INITIALIZED ((HRESULT)-8)  // MFX_ERR_NOT_INITIALIZED
#define KESTREL_ERR_ABORTED ((HRESULT)-12)         // MFX_ERR_ABORTED: a rebuild lost frames (below)

enum KestrelInputFormat {
  KestrelInputFormatYUY2 = 0,  // packed 4:2:2, Y0 U Y1 V
  KestrelInputFormatNV12 = 1   // a Y plane, then interleaved U and V at half height
};

#if defined(_WIN32)
#if defined(KESTREL_BUILDING_LIBRARY)
#define KESTREL_API __declspec(dllexport)
#else
#define KESTREL_API __declspec(dllimport)
#endif
#else
#define KESTREL_API __attribute__((visibility("default")))
#endif

// Input picture description: six 32-bit integers, no padding.
struct FrameFormat {
  int32_t inputFormat;   // 0 packed 4:2:2 YUY2 (Y0 U Y1 V), 1 planar NV12
  int32_t width;         // 8 to 3008
  int32_t height;        // 8 to 3008, width x height at most 7,200,000
  int32_t aspectWidth;   // display aspect ratio, horizontal term (4 in 4:3)
  int32_t aspectHeight;  // display aspect ratio, vertical term (3 in 4:3)
  int32_t frameRate;     // frames per second x 100 (2997 = 29.97), at most 17200
};

// Handed with the first bitstream of a frame that came with a new format.
struct OutputFormatInfo {
  int32_t width;
  int32_t height;
  int32_t reserved[2];  // never filled: do not read
  int32_t frameRate;    // x 100
};

// The host stores into *buffer the memory that receives the next encoded
// frame; it must hold four bytes per pixel of the 16-aligned picture, and no
// delivery is longer (a frame padded beyond that loses its filler data, then
// its SEI). The request does not say which picture: after a format change
// made inside a callback, until the call that ran that callback returns, it
// must hold the larger of the old and the new one (docs/CONTRACT.md).
// Storing null fails the delivery.
typedef void (*BufferRequestCallback)(void* context, uint8_t** buffer);

// One encoded frame of H.264 elementary stream, in decode order, with the
// time stamp and value given to EncodeFrame for that frame. format is null
// unless the frame was submitted with a FrameFormat whose frameRate is not 0.
typedef void (*OutputCallback)(void* context, uint8_t* buffer, const OutputFormatInfo* format,
                               uint32_t length, int64_t timeStamp, int32_t userValue);

// The calling rules are docs/CONTRACT.md's: calls from inside the object's
// own callbacks ("Callbacks" below says what each operation answers there;
// KESTREL_NOT_DONE always means nothing changed, a destruction waits for the
// call under way), and a format change, commit or reset on a running encoder,
// which drains it first and changes nothing when that drain cannot deliver;
// a commit of new rates alone is taken by the running encoder in place
// instead, with no drain (CommitProperties, below).

#if defined(_WIN32) && !defined(_MSC_VER)
#define KESTREL_DELETING_DESTRUCTOR 1
#endif

class CKestrel {
 public:
#ifdef KESTREL_DELETING_DESTRUCTOR
  // Slot 0 as MSVC has it. Hosts destroy the object with DeleteKestrel,
  // which is DeletingDestructor(1).
  virtual void* DeletingDestructor(unsigned int flags) = 0;
#else
  virtual ~CKestrel() {}
#endif
  // The operations in slot order (docs/CONTRACT.md). "Callbacks" says what
  // each answers when called from inside this object's own callbacks, on
  // their thread; docs/CONTRACT.md has the whole rule. One object
  // must not run EncodeFrame on one thread while another thread calls Start,
  // Stop, Flush, SetInputFormat or a property operation of it.

  // Slot 1. The picture format of the frames to come: checked in the order
  // width (8 to 3008), height (8 to 3008), area (at most 7,200,000),
  // inputFormat, frameRate (at most 17200; 0 is taken, but no pipeline
  // opens without a rate). S_OK: the format is in force, every frame is
  // then width x height x 2 bytes (NV12 too), and a running encoder was
  // drained and reopened with it. E_FAIL: refused; the previous settings
  // stay, but EncodeFrame answers E_FAIL until a format is accepted.
  // KESTREL_ERR_ABORTED: accepted, but the drain before the reopen lost
  // frames. Another video API status: in force, but the reopen failed (at
  // rate 0, -15); frames answer 1 until an open succeeds. E_POINTER: format
  // is null. Callbacks: carried out from the output callback; E_FAIL, nothing
  // changed, from the buffer request.
  virtual HRESULT SetInputFormat(const FrameFormat* format) = 0;
  // Slot 2. Writes 360000 to *first and 1 to *second, always the same on
  // every object and at any time (the host gives them their meaning), and
  // answers S_OK; E_POINTER with nothing written when either is null.
  // Reads no state: callable at any time, from either callback too.
  virtual HRESULT GetInfo(int32_t* first, int32_t* second) = 0;
  // Slot 3. Stores *value for the settable property key (the keys below);
  // it takes effect at the next CommitProperties, accepted SetInputFormat or
  // Start. H264PropKeyFrameRequest, a request, takes effect at once: the next
  // frame taken is a key frame. S_OK; E_INVALIDARG: unknown key or value
  // refused; E_ACCESSDENIED: a read-only key; E_POINTER: null key or value;
  // E_UNEXPECTED: the store failed inside. Callbacks: carried out from either.
  virtual HRESULT SetProperty(const GUID* key, const int32_t* value) = 0;
  // Slots 4 and 5. Write the current, or the default, value of key to
  // *value. S_OK; on any other status (E_INVALIDARG unknown key, E_POINTER
  // null key or value) *value means nothing. Callbacks: carried out from
  // either.
  virtual HRESULT GetProperty(const GUID* key, int32_t* value) = 0;
  virtual HRESULT GetPropertyDefault(const GUID* key, int32_t* value) = 0;
  // Slot 6. Every property back to its default (the read-only ones too),
  // then committed as by CommitProperties. The frame size EncodeFrame
  // expects stays that of the last accepted SetInputFormat. It drains
  // before it writes the defaults: a reset that cannot drain changes
  // nothing. S_OK, or the statuses of CommitProperties. Callbacks: carried
  // out from the output callback; E_UNEXPECTED from the buffer request.
  virtual HRESULT ResetProperties() = 0;
  // Slot 7. Puts the stored properties in force: a running encoder is
  // drained and reopened with them. A commit whose only changes are the
  // rates (H264PropTargetKbps, H264PropMaxKbps, the rate control staying) is
  // made in place on a running encoder instead: the encoder takes the new
  // rates from the next frame on, nothing is drained or reopened, the frames
  // inside come out on later calls as usual, and the stream goes on without
  // a new key frame where the encoder can (docs/CONTRACT.md). Rates the
  // stream's level cannot hold, or an encoder that refuses them, take the
  // drain and reopen. S_OK; E_UNEXPECTED: the store failed inside, or the
  // drain could not deliver (nothing changed); KESTREL_ERR_ABORTED: in
  // force, but the drain lost frames; another video API status: in force,
  // but the reopen failed (frames answer 1 until an open succeeds).
  // Callbacks: carried out from the output callback; from the buffer request
  // only a commit made in place, else E_UNEXPECTED.
  virtual HRESULT CommitProperties() = 0;
  // Slots 8 and 9. Remember the callback and its context, passed back as
  // the callback's first argument. Both callbacks with non-null contexts
  // must be set before Start. They are taken when the encoder opens, so a
  // change while running counts from the next open. S_OK. Callbacks:
  // carried out from either.
  virtual HRESULT SetBufferCallback(void* context, BufferRequestCallback fn) = 0;
  virtual HRESULT SetOutputCallback(void* context, OutputCallback fn) = 0;
  // Slot 10. Opens the encoder; S_OK at once when it runs already.
  // KESTREL_ERR_NULL_PTR: a callback or context is missing; another video
  // API status: a step of the opening failed. A failed Start leaves the
  // encoder marked running: call Stop before trying again. Callbacks:
  // carried out from either.
  virtual HRESULT Start() = 0;
  // Slot 11. Closes what Start opened without draining it: frames still
  // inside the encoder are dropped. Always S_OK, also when not running.
  // Callbacks: carried out from either (from the buffer request the frame
  // being delivered is dropped too).
  virtual HRESULT Stop() = 0;
  // Slot 12. Submits one frame of frameSize bytes (width x height x 2 of the
  // format in force), with a time stamp and a value of the host's that come
  // back with its encoded frame. With newFormat (not null, frame not null)
  // the format changes first, as by SetInputFormat, and frameSize is that of
  // the format in force when the call begins. Earlier frames may be
  // delivered to the callbacks during the call; at H264LatencyLowest the
  // frame itself too, and the callbacks run only once it is taken (S_OK
  // whatever they do then; KESTREL_NOT_DONE, nothing taken, when frames had
  // to go out first). Checked in this order:
  // KESTREL_ERR_NOT_INITIALIZED: not started; E_INVALIDARG: frameSize is
  // not the expected size; S_OK with nothing done: frame is null; E_FAIL:
  // no valid input format; KESTREL_NOT_DONE: no task could be freed, a
  // delivery failed or the encoder refused the frame; KESTREL_ERR_MEMORY_ALLOC:
  // no input surface came free in time; S_OK: the frame was taken. With a
  // newFormat also KESTREL_ERR_ABORTED, and the open's status when the
  // pipeline for it did not open (the format in force, the frame not taken).
  // A frame taken while H264PropKeyFrameRequest reads 1 is coded as an IDR
  // picture and sets it back to 0; any other status leaves it as it was.
  // Callbacks: carried out from the output callback; from the buffer
  // request KESTREL_NOT_DONE with a newFormat or without a free task.
  virtual HRESULT EncodeFrame(const uint8_t* frame, const FrameFormat* newFormat, int32_t frameSize,
                              int64_t timeStamp, int32_t userValue) = 0;
  // Slot 13. Asks the encoder for every frame it holds and delivers them.
  // S_OK: every frame accepted before the call came out (but frames the
  // callbacks submitted during it, and a frame given up); KESTREL_NOT_DONE:
  // no task could be had, the encoder failed or a delivery failed, what was
  // delivered stays delivered; another video API status passed through.
  // Calling it until a call delivers nothing more always empties it.
  // Callbacks: carried out from the output callback; KESTREL_NOT_DONE from
  // the buffer request.
  virtual HRESULT Flush() = 0;

#ifdef KESTREL_DELETING_DESTRUCTOR
 protected:
  // Not virtual, so that g++ gives it no slot; only the object's own slot 0
  // runs it.
  ~CKestrel() {}
#endif
};

// Property enumerations (32-bit).
enum H264Profile {
  H264ProfileBaseline = 66,
  H264ProfileMain = 77,
  H264ProfileExtended = 88,
  H264ProfileUnrestricted = 89
};

// level_idc: the level number times ten.
enum H264Level {
  H264Level10 = 10,
  H264Level11 = 11,
  H264Level12 = 12,
  H264Level13 = 13,
  H264Level20 = 20,
  H264Level21 = 21,
  H264Level22 = 22,
  H264Level30 = 30,
  H264Level31 = 31,
  H264Level32 = 32,
  H264Level40 = 40,
  H264Level41 = 41,
  H264Level42 = 42,
  H264Level50 = 50,
  H264Level51 = 51,
  H264Level52 = 52
};

enum H264PicCodingMode { H264PicCodingProgressive = 0, H264PicCodingFieldTFF = 1, H264PicCodingFieldBFF = 2 };

// H264RCModeCRF (0.2): a constant quality, H264PropQuality, x264's rate
// factor; under H264PropQualityMaxKbps where that is not 0.
enum H264RCMode { H264RCModeVBR = 2, H264RCModeCBR = 3, H264RCModeCRF = 4 };

enum H264SearchMode { H264SearchModeQuality = 0, H264SearchModeSpeed = 1, H264SearchModeBalanced = 2 };

enum H264IOPattern { H264IOPatternVideoMemory = 1, H264IOPatternSystemMemory = 2 };

enum H264Implement { H264ImplementAuto = 0, H264ImplementSoftware = 1, H264ImplementHardware = 2 };

// The stream's colour description (0.2), written into its VUI so that a
// player shows the picture as it was captured. The codes are those of H.264
// Annex E (the tables ISO/IEC 23091-2 shares with HEVC and AV1, and FFmpeg's
// AVColor* enumerations); 2 is "unspecified" in each, the default, which
// writes nothing. The range is the VUI's flag, 0 limited and 1 full, with 2
// for unspecified; limited range alone writes nothing either (as with x264),
// since a decoder takes limited where the stream says nothing.
enum H264ColourRange { H264ColourRangeLimited = 0, H264ColourRangeFull = 1, H264ColourRangeUnspecified = 2 };

enum H264ColourPrimaries {
  H264PrimariesBT709 = 1,
  H264PrimariesUnspecified = 2,
  H264PrimariesBT470M = 4,
  H264PrimariesBT470BG = 5,
  H264PrimariesSMPTE170M = 6,
  H264PrimariesSMPTE240M = 7,
  H264PrimariesFilm = 8,
  H264PrimariesBT2020 = 9,
  H264PrimariesSMPTE428 = 10,
  H264PrimariesSMPTE431 = 11,
  H264PrimariesSMPTE432 = 12
};

enum H264TransferCharacteristics {
  H264TransferBT709 = 1,
  H264TransferUnspecified = 2,
  H264TransferBT470M = 4,
  H264TransferBT470BG = 5,
  H264TransferSMPTE170M = 6,
  H264TransferSMPTE240M = 7,
  H264TransferLinear = 8,
  H264TransferLog100 = 9,
  H264TransferLog316 = 10,
  H264TransferIEC61966_2_4 = 11,
  H264TransferBT1361E = 12,
  H264TransferIEC61966_2_1 = 13,  // sRGB
  H264TransferBT2020_10 = 14,
  H264TransferBT2020_12 = 15,
  H264TransferSMPTE2084 = 16,  // PQ
  H264TransferSMPTE428 = 17,
  H264TransferARIBSTDB67 = 18  // HLG
};

// 0, the identity (GBR), is left out: it is for 4:4:4 streams alone.
enum H264MatrixCoefficients {
  H264MatrixBT709 = 1,
  H264MatrixUnspecified = 2,
  H264MatrixFCC = 4,
  H264MatrixBT470BG = 5,
  H264MatrixSMPTE170M = 6,
  H264MatrixSMPTE240M = 7,
  H264MatrixYCgCo = 8,
  H264MatrixBT2020NC = 9,
  H264MatrixBT2020C = 10,
  H264MatrixSMPTE2085 = 11,
  H264MatrixChromaDerivedNC = 12,
  H264MatrixChromaDerivedC = 13,
  H264MatrixICtCp = 14
};

// The delay the encoder may hold (0.2; the pictures each value promises are in
// docs/CONTRACT.md). Default: bounded by the speed, as before the property
// existed. Lowest: each frame comes out inside the EncodeFrame that gave it
// (B frames still wait for their anchor picture), for live pictures someone
// watches; the host books a frame before it submits it. Throughput: as many
// pictures in flight as the encoder codes fastest with, for files.
enum H264Latency { H264LatencyDefault = 0, H264LatencyLowest = 1, H264LatencyThroughput = 2 };

// Property keys. The host may set all but width, height, frame rate and the
// hardware flag, which it can only read; the last key is a request rather
// than a setting. One key to a line:
// clang-format off
static const GUID H264PropProfile = {0x1DA359CA, 0xAA1A, 0x47C5, {0x94, 0xB4, 0x4E, 0xF8, 0x2A, 0x2B, 0x4B, 0x6D}};
static const GUID H264PropLevel = {0x28AAC63C, 0x2409, 0x4B61, {0x92, 0x87, 0x7B, 0xD2, 0xC8, 0x1D, 0x09, 0xBA}};
static const GUID H264PropGopSize = {0xB3A53ED9, 0x9633, 0x4C69, {0xB6, 0xAB, 0xF4, 0x43, 0x83, 0xE0, 0x41, 0x54}};
static const GUID H264PropBFrames = {0x1ACDC5E4, 0x467B, 0x4393, {0xA5, 0x7B, 0x0D, 0xE0, 0xFA, 0xFA, 0x99, 0xE9}};
static const GUID H264PropRefFrames = {0xC18C9701, 0x158C, 0x4673, {0x83, 0x0E, 0xE9, 0x70, 0x52, 0xBB, 0xD7, 0x52}};
static const GUID H264PropRCMode = {0xE0B8E667, 0x5BBA, 0x4C20, {0x83, 0x87, 0xCF, 0xD5, 0xB9, 0x58, 0x03, 0x23}};
static const GUID H264PropMaxKbps = {0xC5124464, 0x8E1E, 0x42E9, {0xAA, 0xB5, 0x4A, 0x5F, 0xCF, 0x3F, 0x48, 0xA1}};
static const GUID H264PropTargetKbps = {0x0F92D786, 0xB9AD, 0x4B4A, {0xBD, 0x11, 0x4C, 0xF8, 0x2C, 0xF1, 0x9F, 0x6A}};
static const GUID H264PropPicCodingMode = {0x366D21E1, 0x6574, 0x4975, {0xBA, 0x09, 0x50, 0x8D, 0x89, 0xBB, 0xED, 0x62}};
static const GUID H264PropSearchMode = {0x2735D176, 0xE54E, 0x40CF, {0x97, 0xD6, 0x1B, 0xA8, 0x14, 0x4F, 0xEB, 0x91}};
static const GUID H264PropWidth = {0x7622DB34, 0x61D6, 0x4C57, {0x96, 0x33, 0xAE, 0x8C, 0x96, 0xE4, 0xAE, 0x05}};
static const GUID H264PropHeight = {0x243CD781, 0x7924, 0x4D32, {0xB5, 0x47, 0xC2, 0xD1, 0x44, 0xAD, 0x4E, 0xEE}};
static const GUID H264PropFrameRate = {0x61790378, 0x8157, 0x457F, {0xBD, 0x3C, 0xF8, 0xD2, 0x70, 0x72, 0xD2, 0xB6}};
static const GUID H264PropAspectWidth = {0x66CF6555, 0xB2A0, 0x463A, {0xB7, 0xDA, 0x13, 0x56, 0x99, 0x08, 0x39, 0xE2}};
static const GUID H264PropAspectHeight = {0x94F0A8FB, 0x3131, 0x4241, {0xB7, 0x05, 0xA5, 0xEE, 0x10, 0x3C, 0x23, 0xAF}};
static const GUID H264PropHardwareAvailable = {0xFE1503AF, 0x7CAF, 0x4A31, {0x8C, 0xA7, 0x6B, 0x4E, 0xAE, 0xE1, 0x67, 0xFF}};
static const GUID H264PropIOPattern = {0x5A18008A, 0x4D55, 0x431A, {0xB0, 0xE7, 0x3C, 0x2E, 0xFE, 0xD5, 0xD8, 0x0D}};
static const GUID H264PropImplement = {0x4F19C85F, 0xEE11, 0x4A8A, {0x99, 0xAD, 0xAE, 0xBD, 0x67, 0x9D, 0xB2, 0xE1}};
// clang-format on
// Added in 0.2, each defaulting to what the library did before: the quality
// and the cap of H264RCModeCRF, the colour description and the latency.
// clang-format off
static const GUID H264PropQuality = {0x59B87B7B, 0xAEF6, 0x45CC, {0xA2, 0x53, 0x39, 0xFB, 0x41, 0x37, 0xF6, 0xE2}};
static const GUID H264PropQualityMaxKbps = {0xFB28CFCC, 0xFB1A, 0x47C6, {0x89, 0xB1, 0xC1, 0x7B, 0xE9, 0x7C, 0xCF, 0x40}};
static const GUID H264PropColourRange = {0xFA0F5591, 0x1759, 0x4123, {0xBF, 0x1F, 0xD0, 0xE3, 0xC4, 0xDD, 0x54, 0xDB}};
static const GUID H264PropColourPrimaries = {0x0EB3F268, 0xCE82, 0x4985, {0x93, 0x25, 0x2F, 0xC5, 0x30, 0x25, 0xF4, 0x8E}};
static const GUID H264PropTransferCharacteristics = {0x34A8B848, 0xE3E4, 0x4F72, {0x8E, 0xDC, 0x6A, 0xDB, 0x1D, 0xE8, 0x68, 0xD5}};
static const GUID H264PropMatrixCoefficients = {0xC8507AB2, 0x2DA4, 0x48A0, {0xB2, 0x81, 0x5A, 0xED, 0x03, 0x47, 0x54, 0x24}};
static const GUID H264PropLatency = {0xE4C3F7C5, 0x4D52, 0x4BC9, {0xA8, 0x8C, 0x13, 0x5B, 0xC4, 0x9A, 0x72, 0x66}};
// A request, not a setting (version 0.2 on): 1 asks that the next frame
// EncodeFrame takes be coded as an IDR picture, with its sequence and picture
// parameter sets, at once and with no commit or drain; 0 withdraws the
// request. It reads 1 while it waits and 0 once a frame took it. Only a frame
// taken (S_OK) takes it; commits, Stop and Start and format changes leave it
// waiting, ResetProperties withdraws it (its default is 0).
static const GUID H264PropKeyFrameRequest = {0x1F3DDB59, 0x4793, 0x489C, {0xBA, 0xE3, 0x41, 0x9F, 0x02, 0x50, 0x36, 0x88}};
// clang-format on

extern "C" {
// encoderKind 0 and codecSelector 0 give an H.264 encoder; any other
// encoderKind gives null. Null also when memory runs out.
KESTREL_API CKestrel* CreateKestrel(int32_t encoderKind, int32_t codecSelector);
// Null is ignored.
KESTREL_API void DeleteKestrel(CKestrel* object);
}

// Entry points by name, for hosts that load the library at run time.
typedef CKestrel* (*CreateKestrelFn)(int32_t encoderKind, int32_t codecSelector);
typedef void (*DeleteKestrelFn)(CKestrel* object);

static_assert(sizeof(FrameFormat) == 24, "FrameFormat is six 32-bit integers");
static_assert(sizeof(OutputFormatInfo) == 20, "OutputFormatInfo is five 32-bit integers");
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
static_assert(sizeof(HRESULT) == 4, "statuses are 32-bit");

#endif  // KESTREL_H
