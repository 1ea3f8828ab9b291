// Control calls: serving a device to a real VM over vfio-user.
#include <memory>

#include "hdv/entry_frame.h"
#include "hdvsim_vfio_user.h"
#include "vfio_user/server.h"

using namespace hdvsim;
using hdvsim::vfio_user::Server;
using hdvsim::vfio_user::UniqueFd;

namespace {

Server* AsServer(HdvSimVfioUserServer* server) noexcept { return reinterpret_cast<Server*>(server); }

HRESULT HandOut(HRESULT hr, std::unique_ptr<Server> made, HdvSimVfioUserServer** server) noexcept {
  if (!Failed(hr)) *server = reinterpret_cast<HdvSimVfioUserServer*>(made.release());
  return hr;
}

}  // namespace

extern "C" HDVSIM_API HRESULT HdvSimVfioUserListen(HDV_DEVICE device, const char* socket_path,
                                                   HdvSimVfioUserServer** server) {
  return Guarded(kFail, [&] {
    if (server == nullptr) return kPointer;
    std::unique_ptr<Server> made;
    const HRESULT hr = Server::Listen(device, socket_path, &made);
    return HandOut(hr, std::move(made), server);
  });
}

extern "C" HDVSIM_API HRESULT HdvSimVfioUserServeSocket(HDV_DEVICE device, int socket_fd,
                                                        HdvSimVfioUserServer** server) {
  UniqueFd owned(socket_fd);  // closed here unless a server takes it
  return Guarded(kFail, [&] {
    if (server == nullptr) return kPointer;
    std::unique_ptr<Server> made;
    const HRESULT hr = Server::ServeConnected(device, std::move(owned), &made);
    return HandOut(hr, std::move(made), server);
  });
}

extern "C" HDVSIM_API HRESULT HdvSimVfioUserWaitForConnections(HdvSimVfioUserServer* server, uint32_t count,
                                                               uint32_t timeout_ms) {
  if (server == nullptr) return kPointer;
  return Guarded(kFail, [&] { return AsServer(server)->WaitForConnections(count, timeout_ms); });
}

extern "C" HDVSIM_API HRESULT HdvSimVfioUserGetStats(HdvSimVfioUserServer* server, HdvSimVfioUserStats* stats) {
  if (server == nullptr || stats == nullptr) return kPointer;
  return Guarded(kFail, [&] {
    *stats = AsServer(server)->Stats();
    return kOk;
  });
}

extern "C" HDVSIM_API void HdvSimVfioUserClose(HdvSimVfioUserServer* server) {
  Guarded([&] { delete AsServer(server); });
}
