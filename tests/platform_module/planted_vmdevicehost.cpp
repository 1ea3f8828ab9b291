// A vmdevicehost.dll planted beside the application. If it is ever loaded it leaves a
// marker file beside itself, and its host entry answers an HRESULT no platform would.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(instance, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return TRUE;
  std::wstring marker(path, length);
  marker += L".loaded";
  HANDLE file = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return TRUE;
}

extern "C" __declspec(dllexport) HRESULT WINAPI HdvInitializeDeviceHost(void*, void** host) {
  *host = reinterpret_cast<void*>(0xBAD);
  return static_cast<HRESULT>(0x8BADF00D);
}
