// The instruction-set levels the loaders have kernels for, what this machine
// runs, and a cap on it so that tests can run the public loaders at each
// level in turn (as libyuv's MaskCpuFlags does).
#ifndef KESTREL_ENCODER_LOADERS_CPU_LEVEL_H
#define KESTREL_ENCODER_LOADERS_CPU_LEVEL_H

enum class CpuLevel : int { kC = 0, kSse2 = 1, kAvx2 = 2 };

// The highest level the CPU and the operating system run.
CpuLevel DetectedCpuLevel();

// Caps the level the loaders use and returns the cap that was in force. The
// cap starts at the highest level, so a host never meets it; it is not
// reachable from outside the library.
CpuLevel MaskCpuLevel(CpuLevel highest);

// The detected level, lowered to the cap.
CpuLevel UsableCpuLevel();

#endif  // KESTREL_ENCODER_LOADERS_CPU_LEVEL_H
