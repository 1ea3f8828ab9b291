// The vfio-user server of one device: a listening socket (or one connected socket) served on a
// thread of its own, one connection at a time. For each connection it attaches the client's
// memory and eventfds to the device as its guest, powers the device on, runs the session, and
// at the end powers it off and detaches.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hdvsim_vfio_user.h"
#include "vfio_user/unique_fd.h"

namespace hdvsim::vfio_user {

class Server {
 public:
  static HRESULT Listen(HDV_DEVICE device, const char* socket_path, std::unique_ptr<Server>* server);
  static HRESULT ServeConnected(HDV_DEVICE device, UniqueFd socket, std::unique_ptr<Server>* server);
  ~Server();

  HRESULT WaitForConnections(uint32_t count, uint32_t timeout_ms);
  HdvSimVfioUserStats Stats() const;

 private:
  class Guest;
  Server(HDV_DEVICE device, UniqueFd stop) noexcept : device_(device), stop_(std::move(stop)) {}
  void AcceptLoop();
  void Serve(UniqueFd connection);

  const HDV_DEVICE device_;
  UniqueFd stop_;      // an eventfd: readable once the server is closing
  UniqueFd listener_;  // absent when serving one connected socket
  std::string path_;

  mutable std::mutex mutex_;  // guards the members below
  std::condition_variable ended_;
  HdvSimVfioUserStats totals_{};     // of the ended connections, and the live figures
  std::shared_ptr<Guest> current_;   // the connection being served, for its live figures
  int current_socket_ = -1;          // shut down on close, to end a blocked send

  std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace hdvsim::vfio_user
