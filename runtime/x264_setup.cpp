#include "runtime/x264_setup.h"

#include <math.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sched.h>
#endif

#include <algorithm>
#include <bitset>
#include <thread>

#include "runtime/x264_preset.h"

namespace kestrel_rt {

// libx264 keeps its own thread limit private; it is 128.
const uint32_t kMaxThreads = 128;

// The cores this process may run on: an affinity mask or a CPU set limits
// them, which the machine-wide count does not show.
unsigned UsableCores() {
#ifdef _WIN32
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process)
    return unsigned(std::bitset<sizeof process * 8>(process).count());
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

uint16_t DepthOf(const EncodeConfig& cfg) {
  return cfg.asyncDepth ? cfg.asyncDepth : 4;
}

uint32_t DefaultThreads(uint32_t mbRows, unsigned cores) {
  // Four slices up to 720p, at least four macroblock rows to each; taller
  // pictures a slice to every eleven rows, up to six; never more slices than
  // cores. Beyond that, slice threads wait on each other more than they
  // work. Measured at 1080p: six gave 15 % more than four and 7 to 12 % more
  // than five or seven for 0.02 dB at the same rate; fifteen ran at about
  // half the speed of four. At 720p four to six tie.
  const unsigned small = std::min(4u, std::max(1u, mbRows / 4u));
  const unsigned tall = std::min(6u, mbRows / 11u);
  return std::min(std::max(small, tall), std::max(1u, cores));
}

namespace {

// Frame-thread layouts by usable cores (the last row whose core count is
// reached), measured at 1080p against ffmpeg with libx264 at its default
// threading on that many cores. A look-ahead thread of its own, two pictures
// deep, takes the frame-type analysis off the worker's call, where it holds
// up each picture's hand-over to the frame threads: 10 to 25 % more on two
// cores, at quality on four and on eight; four deep gave balanced on two
// cores another 7 to 14 %; at quality on six, one deep codes as fast as two
// (1080p and 720p) a picture sooner. From twelve cores on the delay leaves room for
// frame threads only (measured on fifteen). Each frame thread beyond the
// first holds one more picture and costs a set of frame buffers (about
// 21 MB at 1080p), each look-ahead picture about 7 MB.
struct FrameRow {
  unsigned cores;
  uint32_t threads, lookaheadThreads;
  int syncLookahead, lookahead;  // look-ahead: at most the mode's
};
const FrameRow kBalancedRows[] = {
    {1, 1, 1, 0, 6}, {2, 2, 1, 4, 6}, {3, 3, 2, 2, 6},  {4, 4, 4, 0, 6},
    {6, 6, 6, 2, 6}, {8, 7, 6, 2, 5}, {12, 8, 6, 0, 6},
};
const FrameRow kQualityRows[] = {
    {1, 1, 1, 0, 10}, {2, 2, 1, 2, 10}, {3, 3, 2, 2, 10},   {4, 4, 4, 2, 10},
    {6, 6, 6, 1, 10}, {8, 8, 6, 2, 10}, {12, 10, 6, 0, 10},
};

template <size_t N>
const FrameRow& RowFor(const FrameRow (&rows)[N], unsigned cores) {
  size_t i = 0;
  while (i + 1 < N && rows[i + 1].cores <= cores) ++i;
  return rows[i];
}

// Frame threads as libx264 chooses them itself (x264's command line,
// x264enc and ffmpeg at their defaults): one and a half to a core, and at
// least two macroblock rows to each; a threaded look-ahead one picture beyond
// the B frames, and as many look-ahead threads as libx264 sees fit. Written
// out, not left to libx264, so that the delay is known before it opens.
// libx264's own row limit is what bounds the memory: each frame thread costs a
// set of frame buffers (about 21 MB at 1080p), each look-ahead picture about
// 7 MB, as they cost x264enc.
ThreadLayout ThroughputLayout(const EncodeConfig& cfg, unsigned cores, uint32_t mbRows) {
  ThreadLayout layout;
  layout.sliced = false;
  layout.threads = std::min({std::max(1u, cores * 3 / 2), std::max(1u, mbRows / 2), kMaxThreads});
  layout.lookaheadThreads = 0;
  layout.lookahead = PresetLookahead(cfg.targetUsage);
  const int bFrames = std::max(0, int(cfg.gopRefDist) - 1);
  layout.syncLookahead = layout.threads > 1 ? bFrames + 1 : 0;
  return layout;
}

}  // namespace

DelayClass DelayClassOf(const EncodeConfig& cfg) {
  switch (cfg.scenario) {
    case MFX_SCENARIO_DISPLAY_REMOTING:
    case MFX_SCENARIO_VIDEO_CONFERENCE:
    case MFX_SCENARIO_REMOTE_GAMING:
      return DelayClass::kLowest;
    case MFX_SCENARIO_ARCHIVE:
      return DelayClass::kThroughput;
    default:
      return DelayClass::kBounded;
  }
}

int DelayBudgetFor(uint16_t targetUsage) {
  return targetUsage <= 2 ? 23 : 13;
}

ThreadLayout LayoutFor(const EncodeConfig& cfg, unsigned cores) {
  cores = std::max(1u, cores);
  const uint32_t mbRows = std::max(1u, (cfg.codedHeight + 15u) / 16u);
  const DelayClass delay = DelayClassOf(cfg);
  ThreadLayout layout;
  layout.lookahead = delay == DelayClass::kLowest       ? 0
                     : delay == DelayClass::kThroughput ? PresetLookahead(cfg.targetUsage)
                                                        : LookaheadFor(cfg.targetUsage);
  // Slices share each picture and add no delay: an interactive session, the
  // fastest setting where the delay is bounded, a caller that asks for the
  // lowest latency (AsyncDepth 1), or one that sets the thread count itself
  // (slices are what NumThread counts).
  const bool lowestLatency = delay == DelayClass::kLowest ||
                             (cfg.targetUsage == 7 && delay == DelayClass::kBounded) || DepthOf(cfg) == 1 ||
                             cfg.numThread;
  if (lowestLatency) {
    const uint32_t threads = cfg.numThread ? cfg.numThread : DefaultThreads(mbRows, cores);
    layout.sliced = true;
    // Threads beyond the macroblock rows have nothing to do, and each costs
    // libx264 a full set of frame buffers.
    layout.threads = std::min({threads, mbRows, kMaxThreads});
    layout.lookaheadThreads = layout.threads;
    return layout;
  }
  if (delay == DelayClass::kThroughput) return ThroughputLayout(cfg, cores, mbRows);
  const FrameRow& row = RowFor(cfg.targetUsage <= 2 ? kQualityRows : kBalancedRows, cores);
  layout.sliced = false;
  layout.threads = std::min(row.threads, cores);
  // Each look-ahead thread analyses a band of the half-size picture; below
  // about eleven macroblock rows to each they wait on each other more than
  // they work (at 720p on eight cores six of them ran at 0.65x of four).
  layout.lookaheadThreads = std::min({row.lookaheadThreads, cores, std::max(1u, mbRows / 11u)});
  layout.syncLookahead = row.syncLookahead;
  layout.lookahead = std::min(layout.lookahead, row.lookahead);
  // The B frames are the caller's: many of them leave less of the delay to
  // the threads, the threaded look-ahead's pictures going first.
  const int bFrames = std::max(0, int(cfg.gopRefDist) - 1);
  const int held = std::max(bFrames, layout.lookahead);
  int room = DelayBudgetFor(cfg.targetUsage) - held;
  layout.syncLookahead = std::max(0, std::min(layout.syncLookahead, room - int(layout.threads - 1)));
  room -= layout.syncLookahead;
  layout.threads = uint32_t(std::max(1, std::min(int(layout.threads), room + 1)));
  return layout;
}

// The look-ahead decides frame types (and, with macroblock tree or a VBV,
// rates) that far ahead, each further frame thread holds one more picture,
// and a threaded look-ahead its own queue.
int DelayOf(const x264_param_t& p) {
  int delay = p.i_bframe;
  if (p.rc.b_mb_tree || p.rc.i_vbv_buffer_size) delay = std::max(delay, p.rc.i_lookahead);
  delay += (p.b_sliced_threads ? 1 : std::max(1, p.i_threads)) - 1;
  delay += std::max(0, p.i_sync_lookahead);
  delay += p.b_vfr_input;
  return delay;
}

int PredictedDelay(const EncodeConfig& cfg) {
  x264_param_t param;
  return SetUpX264(cfg, &param) ? DelayOf(param) : 0;
}

namespace {

// The coded picture buffer libx264 holds the peak rate with.
void SetBuffer(const EncodeConfig& cfg, x264_param_t* p) {
  p->rc.i_vbv_max_bitrate = int(cfg.maxKbps);
  p->rc.i_vbv_buffer_size = int(cfg.bufferKbit);
  p->rc.f_vbv_buffer_init = cfg.bufferKbit ? float(cfg.initialDelayKbit) / float(cfg.bufferKbit) : 0.9f;
}

}  // namespace

uint32_t IdrDistance(const EncodeConfig& cfg) {
  return uint32_t(cfg.gopPicSize) * (uint32_t(cfg.idrInterval) + 1);
}

bool SetUpX264(const EncodeConfig& cfg, x264_param_t* p) {
  return SetUpX264(cfg, p, UsableCores());
}

bool SetUpX264(const EncodeConfig& cfg, x264_param_t* p, unsigned cores) {
  // x264's own tune for live pictures: where nothing may wait, and at the
  // fastest setting unless the session is an archive.
  const DelayClass delay = DelayClassOf(cfg);
  const bool zeroLatency =
      delay == DelayClass::kLowest || (cfg.targetUsage == 7 && delay == DelayClass::kBounded);
  if (x264_param_default_preset(p, PresetForUsage(cfg.targetUsage), zeroLatency ? "zerolatency" : nullptr) <
      0)
    return false;
  p->i_log_level = X264_LOG_NONE;
  p->i_csp = X264_CSP_NV12;
  p->i_width = cfg.codedWidth;
  p->i_height = cfg.codedHeight;
  p->i_fps_num = cfg.frameInfo.FrameRateExtN;
  p->i_fps_den = cfg.frameInfo.FrameRateExtD;
  p->i_timebase_num = cfg.frameInfo.FrameRateExtD;
  p->i_timebase_den = cfg.frameInfo.FrameRateExtN;
  p->b_vfr_input = 0;
  p->vui.i_sar_width = cfg.frameInfo.AspectRatioW;
  p->vui.i_sar_height = cfg.frameInfo.AspectRatioH;
  if (cfg.signal.present) {
    // Without a description libx264 keeps its defaults, which write no
    // signal type for NV12: the stream of a caller that sends no buffer stays
    // as it was.
    p->vui.i_vidformat = cfg.signal.videoFormat;
    p->vui.b_fullrange = cfg.signal.fullRange;
    p->vui.i_colorprim = cfg.signal.primaries;
    p->vui.i_transfer = cfg.signal.transfer;
    p->vui.i_colmatrix = cfg.signal.matrix;
  }
  p->b_interlaced = cfg.interlaced;
  p->b_tff = cfg.topFieldFirst;
  p->b_pic_struct = cfg.interlaced;  // field order in the picture timing message
  p->b_repeat_headers = 1;
  p->b_annexb = 1;
  p->b_aud = 0;

  const ThreadLayout layout = LayoutFor(cfg, cores);
  p->b_sliced_threads = layout.sliced;
  p->i_threads = int(layout.threads);
  p->i_lookahead_threads = int(layout.lookaheadThreads);
  p->i_sync_lookahead = layout.syncLookahead;
  p->rc.i_lookahead = layout.lookahead;
  if (p->rc.i_lookahead == 0) p->rc.b_mb_tree = 0;
  p->i_slice_count = cfg.numSlice;

  const bool strict = cfg.gopOptFlag & MFX_GOP_STRICT;
  if (cfg.idrInterval) {
    // The IDR and I pictures are forced per frame. libx264 turns an I
    // picture into IDR once it is keyint_min from the last one, and caps
    // keyint_min at half the maximum: both go past the IDR distance.
    p->i_keyint_max = int(2 * IdrDistance(cfg) + 2);
    p->i_keyint_min = int(IdrDistance(cfg) + 1);
  } else {
    p->i_keyint_max = int(IdrDistance(cfg));
    p->i_keyint_min = strict ? p->i_keyint_max : X264_KEYINT_MIN_AUTO;
  }
  if (strict) p->i_scenecut_threshold = 0;
  p->b_open_gop = 0;
  p->i_bframe = cfg.gopRefDist - 1;
  if (strict) p->i_bframe_adaptive = X264_B_ADAPT_NONE;
  if (p->i_bframe < 2) p->i_bframe_pyramid = X264_B_PYRAMID_NONE;
  p->i_frame_reference = cfg.numRefFrame;
  p->i_level_idc = cfg.level;

  switch (cfg.rateControl) {
    case MFX_RATECONTROL_CQP:
      p->rc.i_rc_method = X264_RC_CQP;
      p->rc.i_qp_constant = cfg.qpP;
      // libx264 derives the I and B quantisers from these ratios.
      p->rc.f_ip_factor = float(pow(2.0, (double(cfg.qpP) - cfg.qpI) / 6.0));
      p->rc.f_pb_factor = float(pow(2.0, (double(cfg.qpB) - cfg.qpP) / 6.0));
      p->rc.b_mb_tree = 0;
      p->rc.i_aq_mode = X264_AQ_NONE;
      break;
    case MFX_RATECONTROL_ICQ:
      p->rc.i_rc_method = X264_RC_CRF;
      p->rc.f_rf_constant = float(cfg.quality);
      break;
    case MFX_RATECONTROL_QVBR:
      // Constant quality under a cap: libx264's rate factor, held to the
      // peak rate by its buffer.
      p->rc.i_rc_method = X264_RC_CRF;
      p->rc.f_rf_constant = float(cfg.quality);
      SetBuffer(cfg, p);
      p->i_nal_hrd = X264_NAL_HRD_NONE;  // as for VBR below
      break;
    case MFX_RATECONTROL_CBR:
    case MFX_RATECONTROL_VBR:
      p->rc.i_rc_method = X264_RC_ABR;
      p->rc.i_bitrate = int(cfg.targetKbps);
      SetBuffer(cfg, p);
      // No NAL HRD in the sequence header: its bit rate and buffer size
      // would make the header depend on the rates, so a rate changed while
      // recording would need a new header, which hosts that store it once
      // (an MP4 track, OBS) cannot take. Capture hosts mux into files and
      // streams that never read it; the VBV still holds the rates, and CBR's
      // filler still makes the stream constant. (Nor can libx264 then write
      // the HRD's delay fields past their end, as it did below one frame a
      // second.)
      p->i_nal_hrd = X264_NAL_HRD_NONE;
      if (cfg.frameInfo.FrameRateExtN < cfg.frameInfo.FrameRateExtD) {
        // Below one frame a second filler would pad each frame to what the
        // rate gives the seconds between two (800 MB at 0.01 fps and
        // 65 Mbit/s): the VBV alone holds the rates.
      } else if (cfg.rateControl == MFX_RATECONTROL_CBR) {
        // The filler is the runtime's own (runtime/cbr_filler.h): libx264's
        // stays off, as it can write past its buffer.
      } else {
        // With the few frame threads the delay allows, libx264's average
        // strays further above the target than with its own many (measured
        // at 1080p: 12 % against 7 % in five seconds); a tighter tolerance
        // brings it to 3 % at the same quality for the bits. Without a
        // look-ahead the fastest setting still overshot by 9 to 10 % at
        // 0.5, and 6 to 7 % at 0.3, again at the same quality for the bits.
        p->rc.f_rate_tolerance = zeroLatency ? 0.3f : 0.5f;
      }
      break;
  }

  // libx264 164's AVX-512 kernels read memory it has not written, so the
  // same pictures can give other bytes from run to run. A stream that would
  // repeat otherwise keeps to AVX2: one coding thread, or several without a
  // buffer to hold (libx264's threads then give the same bytes every run).
  // Several threads holding a buffer plan it with the sizes of frames still
  // being coded, so that stream differs run to run whatever the kernels, as
  // libx264's own does; it keeps the AVX-512 kernels, 10 to 15 % faster at
  // 1080p medium on this project's machine.
  const bool buffered = p->rc.i_vbv_max_bitrate > 0 && p->rc.i_vbv_buffer_size > 0;
  if (p->i_threads <= 1 || !buffered) p->cpu &= ~uint32_t(X264_CPU_AVX512);

  const char* profile = cfg.profile == MFX_PROFILE_AVC_BASELINE ? "baseline"
                        : cfg.profile == MFX_PROFILE_AVC_MAIN   ? "main"
                                                                : "high";
  return x264_param_apply_profile(p, profile) == 0;
}

}  // namespace kestrel_rt
