// The loader both plug-ins use: where it looks, in which order, what it
// loads and what a failure says of every place it tried.
#include "client/plugin_library.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kestrel_client {
namespace {

std::string Folder(const std::string& file) {
  return file.substr(0, file.rfind('/'));
}

std::string ThisProgram() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

std::string RealFolder(const std::string& folder) {
  char* real = realpath(folder.c_str(), nullptr);
  const std::string out = real ? real : "";
  free(real);
  return out;
}

TEST(PluginLibrary, LooksBesideThePluginThenAboveItThenTheInstalledFolderThenTheSystem) {
  const std::vector<std::string> places =
      PluginLibraryCandidates(reinterpret_cast<const void*>(&ThisProgram));
  ASSERT_GE(places.size(), 3u);
  // The module's folder as the system's loader names it (relative for a
  // program started so): the same folder as this program's.
  const std::string beside = Folder(places[0]);
  EXPECT_EQ(places[0], beside + "/libKestrel_x64.so");
  EXPECT_EQ(RealFolder(beside), RealFolder(Folder(ThisProgram())));
  EXPECT_EQ(places[1], beside + "/../libKestrel_x64.so");
  EXPECT_EQ(places.back(), "libKestrel_x64.so") << "the system's search comes last";
  if (places.size() == 4) {
    EXPECT_EQ(places[2].substr(0, 1), "/") << "the installed folder is absolute";
  }
}

TEST(PluginLibrary, AFailureSaysWhatEveryPlaceAnswered) {
  char notALibrary[] = "/tmp/kestrel_plugin_library_XXXXXX";
  const int fd = mkstemp(notALibrary);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "text", 4), 4);
  close(fd);
  const std::string runtime = std::string(KESTREL_TEST_LIB_DIR) + "/libvplswref64.so.1";
  KestrelLibrary library;
  std::string error;
  EXPECT_FALSE(library.LoadFirst(
      {"/nonexistent/libKestrel_x64.so", notALibrary, runtime, "libNoSuchKestrel.so"}, &error));
  unlink(notALibrary);
  EXPECT_EQ(library.create, nullptr);
  for (const std::string& answer :
       {std::string("/nonexistent/libKestrel_x64.so: not there; "), std::string(notALibrary) + ": ",
        runtime + ": CreateKestrel or DeleteKestrel is not exported; ", std::string("libNoSuchKestrel.so: ")})
    EXPECT_NE(error.find(answer), std::string::npos) << answer << " in: " << error;
}

TEST(PluginLibrary, LoadsTheFirstThatServesAndNamesTheFileFound) {
  const std::string runtime = std::string(KESTREL_TEST_LIB_DIR) + "/libvplswref64.so.1";
  KestrelLibrary library;
  std::string error;
  // The bare name through the library path the tests set, past a place that
  // is not there and a library without the exports.
  ASSERT_TRUE(library.LoadFirst({"/nonexistent/libKestrel_x64.so", runtime, "libKestrel_x64.so"}, &error))
      << error;
  ASSERT_NE(library.create, nullptr);
  ASSERT_NE(library.destroy, nullptr);
  EXPECT_EQ(library.Path(), std::string(KESTREL_TEST_LIB_DIR) + "/libKestrel_x64.so");
  // A path given is the only place tried.
  KestrelLibrary given;
  EXPECT_FALSE(LoadPluginLibrary(&given, "/nonexistent/libKestrel_x64.so",
                                 reinterpret_cast<const void*>(&ThisProgram), &error));
  EXPECT_EQ(error.rfind("/nonexistent/libKestrel_x64.so: ", 0), 0u) << error;
  EXPECT_EQ(error.find(';'), std::string::npos) << "one place: " << error;
}

}  // namespace
}  // namespace kestrel_client
