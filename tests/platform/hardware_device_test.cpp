// The device check that comes before any hardware session: render nodes and
// their vendors, read from a directory tree laid out like /dev/dri and
// /sys/class/drm.
#include "platform/hardware_device.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/va_display.h"
#include "platform/va_loader.h"

namespace {

struct Node {
  const char* name;
  const char* vendor;  // contents of device/vendor; null: no such file
};

class Tree {
 public:
  explicit Tree(const std::vector<Node>& nodes) {
    char pattern[] = "/tmp/kestrel-dri-XXXXXX";
    root = mkdtemp(pattern);
    dev = root + "/dev";
    sys = root + "/sys";
    mkdir(dev.c_str(), 0700);
    mkdir(sys.c_str(), 0700);
    for (const Node& n : nodes) {
      std::ofstream(dev + "/" + n.name).put('\n');
      const std::string device = sys + "/" + n.name + "/device";
      mkdir((sys + "/" + n.name).c_str(), 0700);
      mkdir(device.c_str(), 0700);
      if (n.vendor) std::ofstream(device + "/vendor") << n.vendor;
    }
  }
  ~Tree() { EXPECT_EQ(system(("rm -rf " + root).c_str()), 0); }

  std::string root, dev, sys;
};

TEST(HardwareDevice, IntelRenderNodesOrUnknownOnesCount) {
  const struct {
    std::vector<Node> nodes;
    bool expected;
    const char* found;  // the node the hardware sessions use
  } cases[] = {
      {{}, false, ""},
      {{{"card0", "0x8086\n"}}, false, ""},
      {{{"renderD128", "0x8086\n"}}, true, "renderD128"},
      {{{"renderD128", "0x10de\n"}}, false, ""},
      {{{"renderD128", "0x1002\n"}, {"renderD129", "0x8086\n"}}, true, "renderD129"},
      {{{"renderD130", "0x8086\n"}, {"renderD129", "0x8086\n"}}, true, "renderD129"},
      {{{"renderD128", nullptr}}, true, "renderD128"},
      {{{"renderD128", "unreadable"}}, true, "renderD128"},
  };
  for (const auto& c : cases) {
    Tree tree(c.nodes);
    SCOPED_TRACE(testing::Message() << c.nodes.size() << " nodes, first "
                                    << (c.nodes.empty() ? "-" : c.nodes[0].name));
    EXPECT_EQ(IntelRenderNodePresent(tree.dev.c_str(), tree.sys.c_str()), c.expected);
    std::string node = "untouched";
    EXPECT_EQ(FindIntelRenderNode(tree.dev.c_str(), tree.sys.c_str(), &node), c.expected);
    if (c.expected) {
      EXPECT_EQ(node, tree.dev + "/" + c.found);
    }
  }
  EXPECT_FALSE(IntelRenderNodePresent("/nonexistent/dri", "/nonexistent/drm"));
}

TEST(HardwareDevice, ThisMachineWithoutRenderNodesHasNone) {
  if (access("/dev/dri", F_OK) == 0) GTEST_SKIP() << "this machine has /dev/dri";
  std::string node;
  EXPECT_FALSE(PlatformHardwareDevice(&node));
}

// Open descriptors of this process.
int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

TEST(VaDisplay, ANodeWithoutADisplayLeavesNothingOpen) {
  // Through libva itself: a path that does not open, and a file that opens
  // but is no DRM device (libva finds no driver for it).
  const int before = OpenDescriptors();
  for (const char* node : {"/nonexistent/renderD128", "/dev/null"}) {
    SCOPED_TRACE(node);
    VaDisplay display;
    EXPECT_FALSE(display.Open(node));
    EXPECT_EQ(display.Handle(), nullptr);
    EXPECT_EQ(OpenDescriptors(), before);
  }
  VaDisplay display;
  EXPECT_FALSE(display.Open(nullptr));
  display.Close();  // closing what never opened does nothing
  EXPECT_EQ(OpenDescriptors(), before);
}

// Modules loaded in this process.
int LoadedModules() {
  int count = 0;
  dl_iterate_phdr(
      [](dl_phdr_info*, size_t, void* counted) {
        ++*static_cast<int*>(counted);
        return 0;
      },
      &count);
  return count;
}

TEST(VaDisplay, WithoutLibvaThereIsNoDisplay) {
  // A machine without libva, or with one that lacks an entry point: no
  // display and nothing left open or loaded, before the node is touched.
  // libva-wayland stands in for a DRM back end without vaGetDisplayDRM (it
  // comes with libva-dev, and nothing else here loads it).
  const VaModules cases[] = {
      {"libkestrel-absent-va.so.2", kVaModules.drm},
      {kVaModules.va, "libkestrel-absent-va-drm.so.2"},
      {kVaModules.va, "libva-wayland.so.2"},
      {nullptr, nullptr},
  };
  const int descriptors = OpenDescriptors();
  const int modules = LoadedModules();
  for (const VaModules& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.va ? c.va : "null") << ", " << (c.drm ? c.drm : "null"));
    VaDisplayParts parts;
    EXPECT_FALSE(OpenVaDisplayWith(c, "/dev/null", &parts));
    EXPECT_EQ(parts.display, nullptr);
    EXPECT_EQ(parts.descriptor, -1);
    EXPECT_EQ(parts.libva, nullptr);
    EXPECT_EQ(parts.libvaDrm, nullptr);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(LoadedModules(), modules);
  }
  // What was found loaded has gone: libva-wayland loads when asked for.
  void* wayland = dlopen("libva-wayland.so.2", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(wayland, nullptr) << "libva-wayland.so.2 (libva-dev) is needed by this test";
  EXPECT_GT(LoadedModules(), modules);
  dlclose(wayland);
}

}  // namespace
