// A program linked with libostrel.so alone, run with no search path set: the library finds the
// simulator installed in its own folder, as an installed tree has it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "libostrel/libostrel.h"

namespace {

void* const kHcsSystem = reinterpret_cast<void*>(0xB351);

// The folder of the file that holds LibOstrelGetVersion: the shared library's, here.
std::string LibraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LibOstrelGetVersion), &info) == 0 || info.dli_fname == nullptr) return {};
  const std::string file = info.dli_fname;
  return file.substr(0, file.find_last_of('/') + 1);
}

TEST(HdvModuleBesideTheLibrary, IsLoadedWithoutASearchPath) {
  ASSERT_EQ(std::getenv("LD_LIBRARY_PATH"), nullptr) << "the test means a run without a search path";
  const std::string beside = LibraryFolder() + "libvmdevicehost.so";
  ASSERT_EQ(dlopen(beside.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "nothing loaded the simulator yet";

  EXPECT_EQ(LibOstrelNewDeviceHost(kHcsSystem), LibOstrelStatusSuccess);
  void* const loaded = dlopen(beside.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(loaded, nullptr) << beside << " is the module the library loaded";
  if (loaded != nullptr) dlclose(loaded);
  LibOstrelDeleteDeviceHost();
}

}  // namespace
