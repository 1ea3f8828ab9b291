// A vmdevicehost.dll planted beside this program is never loaded nor called: the library
// binds HDV from the system directory only.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <string>

#include "libostrel/libostrel.h"

namespace {

void* const kHcsSystem = reinterpret_cast<void*>(0x5157);
constexpr LibOstrelGuid kClassId = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
constexpr LibOstrelGuid kInstanceId = {9, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};

std::wstring Lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return std::towlower(c); });
  return text;
}

std::wstring ModulePath(HMODULE module) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  return std::wstring(path, length);
}

std::wstring ProgramDirectory() {
  std::wstring path = ModulePath(nullptr);
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

TEST(PlantedModule, TheSystemCopyIsBoundAndThePlantedOneIsNeverLoaded) {
  const std::wstring planted = ProgramDirectory() + L"vmdevicehost.dll";
  ASSERT_NE(GetFileAttributesW(planted.c_str()), INVALID_FILE_ATTRIBUTES) << "the planted copy must be in place";
  DeleteFileW((planted + L".loaded").c_str());

  ASSERT_EQ(LibOstrelNewDeviceHost(kHcsSystem), LibOstrelStatusSuccess) << "the planted host entry was called";
  LibOstrelPciDev* device = nullptr;
  ASSERT_EQ(LibOstrelNewPciDev(&device, kHcsSystem, &kClassId, &kInstanceId), LibOstrelStatusSuccess);
  LibOstrelRegisterDesc desc{};
  desc.size = sizeof desc;
  EXPECT_EQ(LibOstrelPciDevRegister(device, &desc, nullptr), LibOstrelStatusSuccess);

  const HMODULE loaded = GetModuleHandleW(L"vmdevicehost.dll");
  ASSERT_NE(loaded, nullptr);
  EXPECT_NE(Lower(ModulePath(loaded)).find(L"system32"), std::wstring::npos) << "bound from elsewhere";
  EXPECT_EQ(GetProcAddress(loaded, "HdvSimReset") != nullptr, true) << "not the simulator in system32";
  EXPECT_EQ(GetFileAttributesW((planted + L".loaded").c_str()), INVALID_FILE_ATTRIBUTES)
      << "the planted copy was loaded";

  LibOstrelDeletePciDev(device);
  LibOstrelDeleteDeviceHost();
}

}  // namespace
