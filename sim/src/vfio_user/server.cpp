// The listening socket, the connection thread and the guest a connection attaches.
#include "vfio_user/server.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>

#include "core/external_guest.h"
#include "core/hresults.h"
#include "core/simulator.h"
#include "vfio_user/channel.h"
#include "vfio_user/dma_space.h"
#include "vfio_user/msi_router.h"
#include "vfio_user/session.h"
#include "vfio_user/simulator_port.h"

namespace hdvsim::vfio_user {

// The client's memory and eventfds, as the device's guest while the connection lasts.
class Server::Guest final : public ExternalGuest {
 public:
  HRESULT ReadMemory(uint64_t gpa, uint32_t length, uint8_t* buffer) override { return dma.Read(gpa, length, buffer); }
  HRESULT WriteMemory(uint64_t gpa, uint32_t length, const uint8_t* buffer) override {
    return dma.Write(gpa, length, buffer);
  }
  HRESULT CreateAperture(uint64_t gpa, uint32_t length, bool write_protected, void** address) override {
    return dma.CreateAperture(gpa, length, write_protected, address);
  }
  HRESULT DestroyAperture(void* address) override { return dma.DestroyAperture(address); }
  HRESULT DeliverInterrupt(uint64_t address, uint32_t data) override { return msi.Deliver(address, data); }

  DmaSpace dma;
  MsiRouter msi;
};

namespace {

HRESULT CheckDevice(HDV_DEVICE device) {
  HdvSimDeviceInfo info{};
  if (HRESULT hr = Sim().GetDeviceInfo(device, &info); Failed(hr)) return hr;
  return info.functional != 0 ? kOk : kNotReady;
}

// Only the server's own user, or root, may play the VM: the peer's credentials are the kernel's
// record of who connected, whatever the socket file's mode was then.
bool PeerMayConnect(int connection) noexcept {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof(peer)) return false;
  return peer.uid == ::geteuid() || peer.uid == 0;
}

}  // namespace

HRESULT Server::Listen(HDV_DEVICE device, const char* socket_path, std::unique_ptr<Server>* server) {
  if (socket_path == nullptr || server == nullptr) return kPointer;
  if (HRESULT hr = CheckDevice(device); Failed(hr)) return hr;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(socket_path) == 0 || std::strlen(socket_path) >= sizeof(address.sun_path)) return kInvalidArg;
  std::strcpy(address.sun_path, socket_path);

  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!stop || !listener) return kFail;
  // A socket left by an earlier run is replaced; any other file is not touched.
  struct stat existing {};
  if (::lstat(socket_path, &existing) == 0 && S_ISSOCK(existing.st_mode)) ::unlink(socket_path);
  // Owner-only whatever the umask; until listen() no one can connect, so the wider mode bind
  // may have left is never reachable.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return kFail;
  if (::chmod(socket_path, S_IRUSR | S_IWUSR) != 0 || ::listen(listener.get(), 1) != 0) {
    ::unlink(socket_path);
    return kFail;
  }
  std::unique_ptr<Server> made(new Server(device, std::move(stop)));
  made->listener_ = std::move(listener);
  made->path_ = socket_path;
  made->thread_ = std::thread([self = made.get()] { self->AcceptLoop(); });
  *server = std::move(made);
  return kOk;
}

HRESULT Server::ServeConnected(HDV_DEVICE device, UniqueFd socket, std::unique_ptr<Server>* server) {
  if (server == nullptr) return kPointer;
  if (!socket) return kInvalidArg;
  if (HRESULT hr = CheckDevice(device); Failed(hr)) return hr;
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return kFail;
  std::unique_ptr<Server> made(new Server(device, std::move(stop)));
  made->thread_ = std::thread([self = made.get(), connection = socket.release()] { self->Serve(UniqueFd(connection)); });
  *server = std::move(made);
  return kOk;
}

Server::~Server() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(stop_.get(), &one, sizeof(one));
  {
    std::lock_guard lock(mutex_);
    if (current_socket_ >= 0) ::shutdown(current_socket_, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
  if (!path_.empty()) ::unlink(path_.c_str());
}

void Server::AcceptLoop() {
  for (;;) {
    pollfd watched[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    const int ready = ::poll(watched, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (watched[1].revents & POLLIN) != 0) return;
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    if (!PeerMayConnect(connection.get())) {
      std::lock_guard lock(mutex_);
      ++totals_.connections_refused;
      continue;  // closed before a byte is read
    }
    Serve(std::move(connection));
  }
}

void Server::Serve(UniqueFd connection) {
  auto guest = std::make_shared<Guest>();
  {
    std::lock_guard lock(mutex_);
    current_ = guest;
    current_socket_ = connection.get();
  }
  SimulatorPort port(device_);
  Session session(port, guest->dma, guest->msi);
  const bool attached = !Failed(Sim().AttachExternalGuest(device_, guest));
  const HRESULT powered = attached ? session.PowerOn() : kNotReady;
  {
    std::lock_guard lock(mutex_);
    totals_.last_power_on = powered;
  }
  Session::Counts reported = session.counts();
  Channel channel(connection.get(), stop_.get());
  for (bool open = attached; open;) {
    Message message;
    uint32_t error = 0;
    std::optional<Reply> reply;
    switch (channel.Next(&message, &error)) {
      case Channel::Receive::kMessage: reply = session.Handle(message); break;
      case Channel::Receive::kRejected: reply = session.Reject(message.header, error); break;
      case Channel::Receive::kClosed:
      case Channel::Receive::kStopped: open = false; continue;
    }
    if (reply && !channel.Send(*reply)) open = false;
    const Session::Counts now = session.counts();
    std::lock_guard lock(mutex_);
    totals_.messages += now.messages - reported.messages;
    totals_.error_replies += now.errors - reported.errors;
    totals_.device_resets += now.resets - reported.resets;
    reported = now;
  }
  // The VM is off once its connection is gone; the device may still touch guest memory while
  // it stops, so the guest is detached only afterwards.
  session.PowerOff();
  if (attached) Sim().AttachExternalGuest(device_, nullptr);
  guest->dma.Clear();
  guest->msi.ReleaseEventfds();
  guest->msi.ReleaseMsixEventfds();
  {
    std::lock_guard lock(mutex_);
    const MsiRouter::Counts interrupts = guest->msi.counts();
    totals_.interrupts_delivered += interrupts.delivered;
    totals_.interrupts_refused += interrupts.refused;
    ++totals_.connections_ended;
    current_.reset();
    current_socket_ = -1;
  }
  ended_.notify_all();
}

HRESULT Server::WaitForConnections(uint32_t count, uint32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  const bool reached = ended_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                       [&] { return totals_.connections_ended >= count; });
  return reached ? kOk : kTimeout;
}

HdvSimVfioUserStats Server::Stats() const {
  std::lock_guard lock(mutex_);
  HdvSimVfioUserStats stats = totals_;
  if (current_) {
    const MsiRouter::Counts interrupts = current_->msi.counts();
    stats.interrupts_delivered += interrupts.delivered;
    stats.interrupts_refused += interrupts.refused;
    stats.dma_maps = static_cast<uint32_t>(current_->dma.map_count());
  }
  return stats;
}

}  // namespace hdvsim::vfio_user
