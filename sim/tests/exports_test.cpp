// The export tables of the simulator module and of its variant without guest memory and
// interrupt entries, loaded by path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

const std::vector<std::string> kAlwaysExported = {"HdvInitializeDeviceHost",
                                                  "HdvInitializeDeviceHostEx",
                                                  "HdvTeardownDeviceHost",
                                                  "HdvCreateDeviceInstance",
                                                  "HdvCreateGuestMemoryAperture",
                                                  "HdvDestroyGuestMemoryAperture",
                                                  "HdvRegisterDoorbell",
                                                  "HdvUnregisterDoorbell",
                                                  "HdvCreateSectionBackedMmioRange",
                                                  "HdvDestroySectionBackedMmioRange",
                                                  "HdvSimReset",
                                                  "HdvSimSetGuestRamSize",
                                                  "HdvSimGuestRamSize",
                                                  "HdvSimHostCount",
                                                  "HdvSimDeviceCount",
                                                  "HdvSimDeviceAt",
                                                  "HdvSimFindDevice",
                                                  "HdvSimGetDeviceInfo",
                                                  "HdvSimSetConfigurationStrings",
                                                  "HdvSimPowerOn",
                                                  "HdvSimPowerOff",
                                                  "HdvSimGetDetails",
                                                  "HdvSimConfigRead",
                                                  "HdvSimConfigWrite",
                                                  "HdvSimBarRead",
                                                  "HdvSimBarWrite",
                                                  "HdvSimSetBarForwarding",
                                                  "HdvSimEnumerate",
                                                  "HdvSimProgramMsi",
                                                  "HdvSimProgramMsiVectors",
                                                  "HdvSimProgramMsix",
                                                  "HdvSimMaskMsixVector",
                                                  "HdvSimGuestRamRead",
                                                  "HdvSimGuestRamWrite",
                                                  "HdvSimApertureCount",
                                                  "HdvSimInterruptCount",
                                                  "HdvSimRefusedInterruptCount",
                                                  "HdvSimInterruptAt",
                                                  "HdvSimWaitForInterrupts",
                                                  "HdvSimClearInterrupts",
                                                  "HdvSimRangeCount",
                                                  "HdvSimRangeAt",
                                                  "HdvSimTotalRangeCount",
                                                  "HdvSimDoorbellCount",
                                                  "HdvSimInjectFault",
                                                  "HdvSimJournalCount",
                                                  "HdvSimJournalEntry",
                                                  "HdvSimJournalCountOf",
                                                  "HdvSimClearJournal"};
const std::vector<std::string> kGuestMemoryAndInterrupt = {"HdvReadGuestMemory", "HdvWriteGuestMemory",
                                                           "HdvDeliverGuestInterrupt"};

class Module {
 public:
#if defined(_WIN32)
  explicit Module(const char* path) : handle_(LoadLibraryA(path)) {}
  ~Module() {
    if (handle_ != nullptr) FreeLibrary(handle_);
  }
  bool Has(const std::string& name) const { return GetProcAddress(handle_, name.c_str()) != nullptr; }
  HMODULE handle_;
#else
  explicit Module(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  ~Module() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  bool Has(const std::string& name) const { return dlsym(handle_, name.c_str()) != nullptr; }
  void* handle_;
#endif
  bool loaded() const { return handle_ != nullptr; }
};

TEST(ExportsTest, FullModuleExportsEveryEntryAndControlCall) {
  Module module(HDVSIM_FULL_MODULE);
  ASSERT_TRUE(module.loaded()) << HDVSIM_FULL_MODULE;
  for (const std::string& name : kAlwaysExported) EXPECT_TRUE(module.Has(name)) << name;
  for (const std::string& name : kGuestMemoryAndInterrupt) EXPECT_TRUE(module.Has(name)) << name;
  EXPECT_FALSE(module.Has("_ZN6hdvsim9Simulator8InstanceEv")) << "internals stay hidden";
}

#if defined(HDVSIM_PARTIAL_MODULE)
TEST(ExportsTest, PartialModuleLacksGuestMemoryAndInterruptEntries) {
  Module module(HDVSIM_PARTIAL_MODULE);
  ASSERT_TRUE(module.loaded()) << HDVSIM_PARTIAL_MODULE;
  for (const std::string& name : kAlwaysExported) EXPECT_TRUE(module.Has(name)) << name;
  for (const std::string& name : kGuestMemoryAndInterrupt) EXPECT_FALSE(module.Has(name)) << name;
}
#endif

}  // namespace
