// The server end to end, through the simulator module's exports: a test client on one end of
// a socket speaks to a device instance of the simulator, and the test plays the device's side
// with the HDV entries (guest memory, interrupts) while the client plays the VM.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "client.h"
#include "hdv/hdv_entries.h"
#include "hdvsim_vfio_user.h"

namespace hdvsim::vfio_user::testing {
namespace {

constexpr uint64_t kRamBase = 0x100000;
constexpr uint64_t kRamSize = 0x10000;
constexpr uint64_t kMsiAddress = 0xFEE00000;
constexpr uint16_t kMsiData = 0x4021;

// A device as HDV sees it: a config image with a 64-bit MSI capability at 0x40, a 4 KiB BAR 0
// whose intercepted reads answer the offset, and counters of its life cycle.
struct TestDevice {
  uint8_t config[256] = {};
  std::atomic<int> starts{0}, stops{0}, teardowns{0};

  TestDevice() {
    Put(0x00, 0xD3A00E57);
    Put(0x04, 0x00100000);
    Put(0x34, 0x40);
    Put(0x40, 0x00800005);
  }
  void Put(uint32_t offset, uint32_t value) { std::memcpy(config + offset, &value, 4); }
  uint32_t Get(uint32_t offset) const {
    uint32_t value;
    std::memcpy(&value, config + offset, 4);
    return value;
  }

  static TestDevice& Of(void* context) { return *static_cast<TestDevice*>(context); }
  static HRESULT Initialize(void*) { return HDV_S_OK; }
  static void Teardown(void* context) { ++Of(context).teardowns; }
  static HRESULT SetConfiguration(void*, uint32_t, const wchar_t* const*) { return HDV_S_OK; }
  static HRESULT GetDetails(void*, HDV_PCI_PNP_ID* id, uint32_t count, uint32_t* probed) {
    *id = HDV_PCI_PNP_ID{0x0E57, 0xD3A0, 1, 0, 0x80, 0x08, 0x0E57, 1};
    for (uint32_t i = 0; i < count; ++i) probed[i] = i == 0 ? 0xFFFFF000 : 0;
    return HDV_S_OK;
  }
  static HRESULT Start(void* context) {
    ++Of(context).starts;
    return HDV_S_OK;
  }
  static void Stop(void* context) { ++Of(context).stops; }
  static HRESULT ReadConfig(void* context, uint32_t offset, uint32_t* value) {
    *value = offset < 256 ? Of(context).Get(offset) : 0;
    return HDV_S_OK;
  }
  static HRESULT WriteConfig(void* context, uint32_t offset, uint32_t value) {
    if (offset < 256) Of(context).Put(offset, value);
    return HDV_S_OK;
  }
  static HRESULT ReadBar(void*, HDV_PCI_BAR_SELECTOR, uint64_t offset, uint64_t length, uint8_t* value) {
    std::memcpy(value, &offset, length);
    return HDV_S_OK;
  }
  static HRESULT WriteBar(void*, HDV_PCI_BAR_SELECTOR, uint64_t, uint64_t, const uint8_t*) { return HDV_S_OK; }

  static constexpr HDV_PCI_DEVICE_INTERFACE kTable = {
      HdvPciDeviceInterfaceVersion1, Initialize, Teardown, SetConfiguration, GetDetails, Start, Stop, ReadConfig,
      WriteConfig, ReadBar, WriteBar};
};

// The client's end: sends commands (with descriptors) and reads replies, never waiting long.
class WireClient {
 public:
  explicit WireClient(UniqueFd socket) : socket_(std::move(socket)) {
    const timeval limit{5, 0};
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  void Send(const Message& message, const std::vector<int>& fds = {}) { SendBytes(Bytes(message), fds); }
  void SendBytes(const std::vector<uint8_t>& bytes, const std::vector<int>& fds = {}) {
    ASSERT_EQ(SendWithFds(socket_.get(), bytes.data(), bytes.size(), fds), static_cast<ssize_t>(bytes.size()));
  }
  // The next reply; its header's error is -1 if none came.
  Reply Receive() {
    Reply reply;
    if (::recv(socket_.get(), &reply.header, sizeof(Header), MSG_WAITALL) != sizeof(Header)) {
      reply.header.error = UINT32_MAX;
      return reply;
    }
    reply.payload.resize(reply.header.size - sizeof(Header));
    if (!reply.payload.empty()) ::recv(socket_.get(), reply.payload.data(), reply.payload.size(), MSG_WAITALL);
    return reply;
  }
  Reply Call(const Message& message, const std::vector<int>& fds = {}) {
    Send(message, fds);
    return Receive();
  }
  // A region's information with room for one sparse mmap area, and the descriptor that came.
  vfio_region_info RegionInfo(uint32_t index, UniqueFd* file, vfio_region_sparse_mmap_area* area) {
    std::vector<uint8_t> request(sizeof(vfio_region_info) + 32, 0);
    const vfio_region_info fixed{static_cast<uint32_t>(request.size()), 0, index, 0, 0, 0};
    std::memcpy(request.data(), &fixed, sizeof(fixed));
    SendBytes(Bytes(RawCommand(kDeviceGetRegionInfo, request.data(), request.size())));
    Header header{};
    std::vector<uint8_t> payload(request.size());
    iovec pieces[2] = {{&header, sizeof(header)}, {payload.data(), payload.size()}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = 2;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    vfio_region_info info{};
    const ssize_t got = ::recvmsg(socket_.get(), &message, MSG_CMSG_CLOEXEC);
    if (got < static_cast<ssize_t>(sizeof(header) + sizeof(info))) return info;
    std::memcpy(&info, payload.data(), sizeof(info));
    file->reset();
    if (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr && item->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(item), sizeof(fd));
      file->reset(fd);
    }
    if ((info.flags & VFIO_REGION_INFO_FLAG_CAPS) != 0) std::memcpy(area, payload.data() + info.cap_offset + 16, sizeof(*area));
    return info;
  }
  uint32_t WriteConfig(uint32_t offset, uint32_t count, uint32_t value) {
    return Call(RegionCommand(kRegionWrite, kConfigRegion, offset, count, &value)).header.error;
  }
  void Close() { socket_.reset(); }

 private:
  UniqueFd socket_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HdvSimReset();
    static int compute_system;
    ASSERT_EQ(HdvInitializeDeviceHost(&compute_system, &host_), HDV_S_OK);
    const GUID class_id{1, 2, 3, {4}}, instance_id{5, 6, 7, {8}};
    ASSERT_EQ(HdvCreateDeviceInstance(host_, HdvDeviceTypePCI, &class_id, &instance_id, &TestDevice::kTable, &device_,
                                      &instance_),
              HDV_S_OK);
    ram_ = MemoryFile(kRamSize);
    view_ = static_cast<uint8_t*>(::mmap(nullptr, kRamSize, PROT_READ | PROT_WRITE, MAP_SHARED, ram_.get(), 0));
    ASSERT_NE(view_, MAP_FAILED);
  }
  void TearDown() override {
    HdvSimVfioUserClose(server_);
    ::munmap(view_, kRamSize);
    HdvSimReset();
  }
  // A server on one end of a socket pair, a client on the other.
  WireClient Connect() {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_EQ(HdvSimVfioUserServeSocket(instance_, pair[1], &server_), HDV_S_OK);
    return WireClient(UniqueFd(pair[0]));
  }
  // What QEMU does first: the version, then the guest's RAM as one map with its descriptor.
  void Handshake(WireClient& client) {
    ASSERT_EQ(client.Call(VersionCommand()).header.flags, kFlagTypeReply);
    const DmaMapPayload map{32, kDmaReadable | kDmaWritable, 0, kRamBase, kRamSize};
    ASSERT_EQ(client.Call(Command(kDmaMap, map), {ram_.get()}).header.error, 0u);
  }
  // What the guest's driver does: Bus Master on, MSI programmed and enabled, and what QEMU then
  // sends: the eventfd for the one vector.
  void EnableMsi(WireClient& client, int eventfd) {
    ASSERT_EQ(client.WriteConfig(0x04, 2, 0x0006), 0u);
    ASSERT_EQ(client.WriteConfig(0x44, 4, static_cast<uint32_t>(kMsiAddress)), 0u);
    ASSERT_EQ(client.WriteConfig(0x48, 4, 0), 0u);
    ASSERT_EQ(client.WriteConfig(0x4C, 2, kMsiData), 0u);
    ASSERT_EQ(client.WriteConfig(0x42, 2, 0x0081), 0u);
    const IrqSetPayload irqs{20, VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_TRIGGER, kMsiIrqIndex, 0, 1};
    ASSERT_EQ(client.Call(Command(kDeviceSetIrqs, irqs), {eventfd}).header.error, 0u);
  }
  HdvSimVfioUserStats Stats() {
    HdvSimVfioUserStats stats{};
    EXPECT_EQ(HdvSimVfioUserGetStats(server_, &stats), HDV_S_OK);
    return stats;
  }

  TestDevice device_;
  HDV_HOST host_ = nullptr;
  HDV_DEVICE instance_ = nullptr;
  HdvSimVfioUserServer* server_ = nullptr;
  UniqueFd ram_;
  uint8_t* view_ = nullptr;
};

bool Readable(int fd) {
  pollfd watched{fd, POLLIN, 0};
  return ::poll(&watched, 1, 0) == 1;
}

int ConnectTo(const std::string& path) {
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(socket);
    return -1;
  }
  return socket;
}

TEST_F(ServerTest, TheDevicesGuestMemoryAndInterruptsAreTheClientsWhileItIsConnected) {
  WireClient client = Connect();
  Handshake(client);
  EXPECT_EQ(device_.starts, 1) << "the connection powered the VM on";
  UniqueFd eventfd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  EnableMsi(client, eventfd.get());
  EXPECT_EQ(device_.Get(0x04) & 0xFFFF, 0x0006u) << "the command register reached the device";
  EXPECT_EQ(device_.Get(0x40) >> 16, 0x0081u) << "the word write was merged into the dword";

  const char text[] = "written by the device";
  ASSERT_EQ(HdvWriteGuestMemory(instance_, kRamBase + 0x10, sizeof(text), reinterpret_cast<const uint8_t*>(text)),
            HDV_S_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(view_ + 0x10), text);
  uint8_t byte = 0;
  EXPECT_EQ(HdvReadGuestMemory(instance_, kRamBase + kRamSize, 1, &byte), HDV_E_INVALIDARG)
      << "outside the client's maps";
  void* aperture = nullptr;
  ASSERT_EQ(HdvCreateGuestMemoryAperture(instance_, kRamBase + 0x10, 8, 1, &aperture), HDV_S_OK);
  EXPECT_EQ(std::memcmp(aperture, text, 8), 0);
  EXPECT_EQ(HdvDestroyGuestMemoryAperture(instance_, aperture), HDV_S_OK);

  EXPECT_EQ(HdvDeliverGuestInterrupt(instance_, kMsiAddress, kMsiData), HDV_S_OK);
  EXPECT_TRUE(Readable(eventfd.get())) << "the vector's eventfd was signalled";
  uint64_t count = 0;
  ASSERT_EQ(::read(eventfd.get(), &count, sizeof(count)), 8);
  EXPECT_LT(HdvDeliverGuestInterrupt(instance_, kMsiAddress, kMsiData + 1), 0) << "data the guest did not program";
  EXPECT_FALSE(Readable(eventfd.get()));
  EXPECT_EQ(client.WriteConfig(0x04, 2, 0x0002), 0u);
  EXPECT_LT(HdvDeliverGuestInterrupt(instance_, kMsiAddress, kMsiData), 0) << "Bus Master is off";
  HdvSimVfioUserStats stats = Stats();
  EXPECT_EQ(stats.interrupts_delivered, 1u);
  EXPECT_EQ(stats.interrupts_refused, 2u);
  EXPECT_EQ(stats.dma_maps, 1u);
  EXPECT_EQ(HdvSimInterruptCount(), 0u) << "a real guest's interrupts are signalled to it, not kept";

  client.Close();
  ASSERT_EQ(HdvSimVfioUserWaitForConnections(server_, 1, 10000), HDV_S_OK);
  EXPECT_EQ(device_.stops, 1) << "the end of the connection powered the VM off";
  EXPECT_EQ(device_.teardowns, 1);
  const char other[] = "simulated RAM again";
  ASSERT_EQ(HdvWriteGuestMemory(instance_, kRamBase + 0x10, sizeof(other), reinterpret_cast<const uint8_t*>(other)),
            HDV_S_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(view_ + 0x10), text) << "the client's memory is out of reach";
}

// A host that keeps an aperture's address while the client takes the memory away (QEMU's
// remapping of RAM while the firmware boots, a reboot behind an IOMMU, or a hostile client),
// and after the connection is gone: every touch is answered by memory of the aperture's own.
TEST_F(ServerTest, AnApertureKeptAcrossAnUnmapAndTheConnectionsEndNeverFaultsTheHost) {
  WireClient client = Connect();
  Handshake(client);
  void* aperture = nullptr;
  ASSERT_EQ(HdvCreateGuestMemoryAperture(instance_, kRamBase + 0x20, 16, 0, &aperture), HDV_S_OK);
  auto* bytes = static_cast<volatile uint8_t*>(aperture);
  bytes[0] = 'a';
  EXPECT_EQ(view_[0x20], 'a');
  ASSERT_EQ(client.Call(Command(kDmaUnmap, DmaUnmapPayload{24, 0, kRamBase, kRamSize})).header.error, 0u);
  EXPECT_EQ(bytes[0], 0) << "zeroed memory of its own";
  bytes[0] = 'b';
  EXPECT_EQ(view_[0x20], 'a') << "the write reached no memory of the client's";

  const DmaMapPayload again{32, kDmaReadable | kDmaWritable, 0, kRamBase, kRamSize};
  ASSERT_EQ(client.Call(Command(kDmaMap, again), {ram_.get()}).header.error, 0u);
  EXPECT_EQ(bytes[0], 'a') << "the RAM mapped again at its address";
  client.Close();
  ASSERT_EQ(HdvSimVfioUserWaitForConnections(server_, 1, 10000), HDV_S_OK);
  bytes[1] = 'c';
  EXPECT_EQ(bytes[1], 'c');
  EXPECT_EQ(view_[0x21], 0) << "the ended connection's memory is out of reach";
}

TEST_F(ServerTest, BadMessagesGetErrorRepliesAndTheConnectionGoesOn) {
  WireClient client = Connect();
  Handshake(client);
  Message oversized = Command(kRegionWrite);
  oversized.header.size = kMaxMessageSize + 1;
  std::vector<uint8_t> bytes = Bytes(oversized);
  bytes.resize(oversized.header.size);
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t error;
  } cases[] = {
      {"an oversized write", bytes, static_cast<uint32_t>(E2BIG)},
      {"an unknown command", Bytes(Command(42)), static_cast<uint32_t>(EINVAL)},
      {"a read of three bytes from BAR 0", Bytes(RegionCommand(kRegionRead, 0, 0, 3)), static_cast<uint32_t>(EINVAL)},
      {"a read past BAR 0", Bytes(RegionCommand(kRegionRead, 0, 4096, 4)), static_cast<uint32_t>(EINVAL)},
      {"a read of BAR 1, which the device lacks", Bytes(RegionCommand(kRegionRead, 1, 0, 4)),
       static_cast<uint32_t>(EINVAL)},
      {"an unmap that would split the RAM's map",
       Bytes(Command(kDmaUnmap, DmaUnmapPayload{24, 0, kRamBase, kRamSize / 2})), static_cast<uint32_t>(EINVAL)},
      {"a second version", Bytes(VersionCommand()), static_cast<uint32_t>(EINVAL)},
  };
  for (const auto& c : cases) {
    std::thread writer([&] { client.SendBytes(c.bytes); });
    const Reply reply = client.Receive();
    writer.join();
    EXPECT_EQ(reply.header.error, c.error) << c.what;
    EXPECT_NE(reply.header.flags & kFlagError, 0u) << c.what;
  }
  const Reply read = client.Call(RegionCommand(kRegionRead, 0, 0x24, 4));
  ASSERT_EQ(read.header.error, 0u) << "the connection still serves";
  uint32_t value = 0;
  std::memcpy(&value, read.payload.data() + sizeof(RegionAccessPayload), 4);
  EXPECT_EQ(value, 0x24u) << "the intercepted read answered";
  EXPECT_EQ(Stats().error_replies, std::size(cases));
}

TEST_F(ServerTest, AListeningServerPowersTheDeviceOnAndOffForEachConnection) {
  char folder[] = "/tmp/hdvsim-vfio-user-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/device.sock";
  ASSERT_EQ(HdvSimVfioUserListen(instance_, path.c_str(), &server_), HDV_S_OK);
  for (int connection = 1; connection <= 2; ++connection) {
    UniqueFd socket(ConnectTo(path));
    ASSERT_TRUE(socket);
    WireClient client(std::move(socket));
    Handshake(client);
    ASSERT_EQ(client.Call(Command(kDeviceReset)).header.error, 0u);
    client.Close();
    ASSERT_EQ(HdvSimVfioUserWaitForConnections(server_, connection, 10000), HDV_S_OK);
  }
  EXPECT_EQ(device_.starts, 4) << "two connections, each with one reset";
  EXPECT_EQ(device_.stops, 4);
  EXPECT_EQ(Stats().device_resets, 2u);
  HdvSimVfioUserClose(server_);
  server_ = nullptr;
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the socket file is gone";
  ::rmdir(folder);
}

TEST_F(ServerTest, TheSocketIsOwnerOnlyAndAPeerOfAnotherUserIsRefusedBeforeAnyMessage) {
  char folder[] = "/tmp/hdvsim-vfio-user-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  ::chmod(folder, 0755);
  const std::string path = std::string(folder) + "/device.sock";
  const mode_t umask_before = ::umask(0);
  const HRESULT listening = HdvSimVfioUserListen(instance_, path.c_str(), &server_);
  ::umask(umask_before);
  ASSERT_EQ(listening, HDV_S_OK);
  struct stat socket_file {};
  ASSERT_EQ(::stat(path.c_str(), &socket_file), 0);
  EXPECT_EQ(socket_file.st_mode & 0777, 0600u) << "owner-only under a umask of 0";

  if (::geteuid() == 0) {
    // Past the file's mode (opened up here on purpose), the peer's credentials still decide.
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      const int socket = ConnectTo(path);
      if (socket < 0) ::_exit(3);
      const Message version = VersionCommand();
      const std::vector<uint8_t> bytes = Bytes(version);
      [[maybe_unused]] const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // Closed with nothing answered: an end of stream, or a reset if the version was unread.
      char reply = 0;
      const ssize_t got = ::recv(socket, &reply, 1, 0);
      ::_exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(Stats().connections_refused, 1u);
    EXPECT_EQ(device_.starts, 0) << "the refused peer never powered the VM on";
  }
  WireClient client(UniqueFd(ConnectTo(path)));
  Handshake(client);
  EXPECT_EQ(device_.starts, 1) << "the server's own user is served";
  HdvSimVfioUserClose(server_);
  server_ = nullptr;
  ::rmdir(folder);
}

TEST_F(ServerTest, AMemoryFileThatCouldShrinkIsRefusedAndTheConnectionGoesOn) {
  WireClient client = Connect();
  Handshake(client);
  constexpr uint64_t kOther = 0x400000;
  UniqueFd loose = MemoryFile(0x2000, /*sealed=*/false);
  const DmaMapPayload map{32, kDmaReadable | kDmaWritable, 0, kOther, 0x2000};
  EXPECT_EQ(client.Call(Command(kDmaMap, map), {loose.get()}).header.error, static_cast<uint32_t>(EINVAL));
  ASSERT_EQ(::ftruncate(loose.get(), 0), 0);
  uint8_t byte = 0;
  EXPECT_EQ(HdvReadGuestMemory(instance_, kOther, 1, &byte), HDV_E_INVALIDARG);
  void* aperture = nullptr;
  EXPECT_EQ(HdvCreateGuestMemoryAperture(instance_, kOther, 8, 1, &aperture), HDV_E_INVALIDARG);
  UniqueFd sealed = MemoryFile(0x2000);
  EXPECT_EQ(client.Call(Command(kDmaMap, map), {sealed.get()}).header.error, 0u) << "the connection goes on";
  EXPECT_EQ(HdvReadGuestMemory(instance_, kOther, 1, &byte), HDV_S_OK);
  EXPECT_EQ(Stats().dma_maps, 2u);
}

// The device's side of a section-backed range of BAR 0: a sealed memory file and its view.
struct DeviceSection {
  UniqueFd file = MemoryFile(4096);
  uint8_t* view = static_cast<uint8_t*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0));
  ~DeviceSection() { Unmap(); }
  void Unmap() {
    if (view != MAP_FAILED) ::munmap(view, 4096);
    view = static_cast<uint8_t*>(MAP_FAILED);
  }
  HRESULT CreateRange(HDV_DEVICE instance, HDV_MMIO_MAPPING_FLAGS flags) const {
    return HdvCreateSectionBackedMmioRange(instance, HDV_PCI_BAR0, 0, 1, flags,
                                           reinterpret_cast<HDV_HANDLE_T>(static_cast<intptr_t>(file.get())), 0);
  }
};

// What QEMU does with the reply: maps the area from the file at region offset plus area offset.
uint8_t* MapArea(const vfio_region_info& info, const vfio_region_sparse_mmap_area& area, const UniqueFd& file) {
  void* mapped = ::mmap(nullptr, area.size, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(),
                        static_cast<off_t>(info.offset + area.offset));
  return mapped == MAP_FAILED ? nullptr : static_cast<uint8_t*>(mapped);
}

TEST_F(ServerTest, AWritableSectionBackedRangeIsMappedByTheClientAsTheDevicesOwnMemory) {
  DeviceSection section;
  ASSERT_NE(section.view, MAP_FAILED);
  ASSERT_EQ(section.CreateRange(instance_, HdvMmioMappingFlagWriteable), HDV_S_OK);
  section.file.reset();  // the caller's handle may go (and its number be reused) while the range lives
  UniqueFd reused = MemoryFile(4096);
  WireClient client = Connect();
  Handshake(client);
  UniqueFd file;
  vfio_region_sparse_mmap_area area{};
  const vfio_region_info info = client.RegionInfo(0, &file, &area);
  ASSERT_NE(info.flags & VFIO_REGION_INFO_FLAG_CAPS, 0u);
  ASSERT_TRUE(file) << "the section's file came with the reply";
  EXPECT_EQ(area.offset, 0u);
  EXPECT_EQ(area.size, 4096u);
  uint8_t* guest = MapArea(info, area, file);
  ASSERT_NE(guest, nullptr);
  std::memcpy(guest + 0x20, "from the guest", 15);
  EXPECT_STREQ(reinterpret_cast<const char*>(section.view + 0x20), "from the guest") << "no message needed";
  std::memcpy(section.view + 0x40, "from the device", 16);
  EXPECT_STREQ(reinterpret_cast<const char*>(guest + 0x40), "from the device");
  ::munmap(guest, 4096);
}

// A read-only range stays on messages (a region maps read-write), and so does one made after
// the client asked for the region: the reply told the layout of that moment, and QEMU keeps
// it for the device's life; asking again tells the layout as it is now.
TEST_F(ServerTest, ARangeMadeAfterTheClientAskedOrReadOnlyIsServedByMessages) {
  DeviceSection read_only;
  ASSERT_EQ(read_only.CreateRange(instance_, HdvMmioMappingFlagNone), HDV_S_OK);
  WireClient client = Connect();
  Handshake(client);
  UniqueFd file;
  vfio_region_sparse_mmap_area area{};
  EXPECT_EQ(client.RegionInfo(0, &file, &area).flags & VFIO_REGION_INFO_FLAG_MMAP, 0u);
  EXPECT_FALSE(file);
  ASSERT_EQ(HdvDestroySectionBackedMmioRange(instance_, HDV_PCI_BAR0, 0), HDV_S_OK);

  DeviceSection later;
  ASSERT_EQ(later.CreateRange(instance_, HdvMmioMappingFlagWriteable), HDV_S_OK);
  const uint32_t word = 0x600DF00D;
  EXPECT_EQ(client.Call(RegionCommand(kRegionWrite, 0, 0x10, 4, &word)).header.error, 0u);
  uint32_t seen = 0;
  std::memcpy(&seen, later.view + 0x10, 4);
  EXPECT_EQ(seen, word) << "the message reached the section";
  EXPECT_NE(client.RegionInfo(0, &file, &area).flags & VFIO_REGION_INFO_FLAG_MMAP, 0u);
  EXPECT_TRUE(file);
}

// A destroyed range's pages stay the client's alone: its mapping holds the file, so it can
// never reach memory that was freed, while the BAR's offsets go back to the device's
// intercepts for any access that is a message, and the host carries on.
TEST_F(ServerTest, ARangeDestroyedWhileTheClientMapsItLeavesItsPagesToTheClientAndTheBarToTheDevice) {
  auto section = std::make_unique<DeviceSection>();
  ASSERT_EQ(section->CreateRange(instance_, HdvMmioMappingFlagWriteable), HDV_S_OK);
  WireClient client = Connect();
  Handshake(client);
  UniqueFd file;
  vfio_region_sparse_mmap_area area{};
  const vfio_region_info info = client.RegionInfo(0, &file, &area);
  uint8_t* guest = MapArea(info, area, file);
  ASSERT_NE(guest, nullptr);
  file.reset();  // as QEMU may: the mapping alone holds the pages
  std::memcpy(guest, "before", 7);

  ASSERT_EQ(HdvDestroySectionBackedMmioRange(instance_, HDV_PCI_BAR0, 0), HDV_S_OK);
  section.reset();  // the device closes its section and unmaps its view
  EXPECT_STREQ(reinterpret_cast<const char*>(guest), "before") << "the pages are still there, not reused";
  std::memcpy(guest, "after", 6);
  EXPECT_STREQ(reinterpret_cast<const char*>(guest), "after");

  Reply read = client.Call(RegionCommand(kRegionRead, 0, 8, 4));
  ASSERT_EQ(read.header.error, 0u);
  uint32_t value = 0;
  std::memcpy(&value, read.payload.data() + sizeof(RegionAccessPayload), 4);
  EXPECT_EQ(value, 8u) << "the intercept answers the offset";
  EXPECT_EQ(client.RegionInfo(0, &file, &area).flags & VFIO_REGION_INFO_FLAG_MMAP, 0u);
  EXPECT_FALSE(file);
  ::munmap(guest, 4096);
}

// A descriptor that is not an eventfd is refused; the vector keeps the eventfd it had, and
// signalling it (by the device or the client) reaches nothing else.
TEST_F(ServerTest, OnlyEventfdsAreTakenAsInterrupts) {
  WireClient client = Connect();
  Handshake(client);
  UniqueFd eventfd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  EnableMsi(client, eventfd.get());
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  UniqueFd pipe_write(pipe_ends[1]);
  ::close(pipe_ends[0]);  // a write to it would raise SIGPIPE
  int socket_ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_ends), 0);
  UniqueFd socket_end(socket_ends[0]);
  ::close(socket_ends[1]);
  UniqueFd file = MemoryFile(0x1000);
  const struct {
    const char* what;
    int fd;
  } cases[] = {{"a pipe without a reader", pipe_write.get()},
               {"a socket without a peer", socket_end.get()},
               {"a memory file", file.get()}};
  const IrqSetPayload assign{20, VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_TRIGGER, kMsiIrqIndex, 0, 1};
  const IrqSetPayload trigger{20, VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_TRIGGER, kMsiIrqIndex, 0, 1};
  for (const auto& c : cases) {
    EXPECT_EQ(client.Call(Command(kDeviceSetIrqs, assign), {c.fd}).header.error, static_cast<uint32_t>(EINVAL))
        << c.what;
    EXPECT_EQ(client.Call(Command(kDeviceSetIrqs, trigger)).header.error, 0u) << c.what;
    EXPECT_EQ(HdvDeliverGuestInterrupt(instance_, kMsiAddress, kMsiData), HDV_S_OK) << c.what;
    uint64_t count = 0;
    EXPECT_EQ(::read(eventfd.get(), &count, sizeof(count)), 8) << c.what;
    EXPECT_EQ(count, 2u) << c.what << ": the vector's own eventfd had both signals";
  }
}

// A blocking eventfd one short of full: a write of 1 would wait for a reader forever. The
// interrupt is pending already, so signalling it succeeds at once and changes nothing.
TEST_F(ServerTest, ASaturatedEventfdNeverStallsTheHost) {
  WireClient client = Connect();
  Handshake(client);
  UniqueFd eventfd(::eventfd(0, EFD_CLOEXEC));
  constexpr uint64_t kFull = 0xFFFFFFFFFFFFFFFEull;
  ASSERT_EQ(::write(eventfd.get(), &kFull, sizeof(kFull)), 8);
  EnableMsi(client, eventfd.get());
  EXPECT_EQ(HdvDeliverGuestInterrupt(instance_, kMsiAddress, kMsiData), HDV_S_OK);
  ASSERT_EQ(::fcntl(eventfd.get(), F_SETFL, 0), 0) << "the client takes non-blocking mode off again";
  EXPECT_EQ(HdvDeliverGuestInterrupt(instance_, kMsiAddress, kMsiData), HDV_S_OK);
  const IrqSetPayload trigger{20, VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_TRIGGER, kMsiIrqIndex, 0, 1};
  EXPECT_EQ(client.Call(Command(kDeviceSetIrqs, trigger)).header.error, 0u);
  EXPECT_EQ(Stats().interrupts_delivered, 2u);
  client.Close();
  ASSERT_EQ(HdvSimVfioUserWaitForConnections(server_, 1, 10000), HDV_S_OK) << "the power-off came through";
  uint64_t count = 0;
  ASSERT_EQ(::read(eventfd.get(), &count, sizeof(count)), 8);
  EXPECT_EQ(count, kFull);
}

TEST_F(ServerTest, ClosingTheServerEndsAConnectionInProgressAsAPowerOff) {
  WireClient client = Connect();
  Handshake(client);
  HdvSimVfioUserClose(server_);
  server_ = nullptr;
  EXPECT_EQ(device_.stops, 1);
  EXPECT_EQ(client.Receive().header.error, UINT32_MAX) << "the client sees the connection end";
}

TEST_F(ServerTest, ASecondServerOfTheSameDeviceDoesNotTakeItsGuestOver) {
  WireClient first = Connect();
  Handshake(first);
  HdvSimVfioUserServer* const first_server = server_;
  WireClient second = Connect();
  EXPECT_EQ(second.Receive().header.error, UINT32_MAX) << "the second connection is closed at once";
  HdvSimVfioUserClose(server_);
  server_ = first_server;
  const char text[] = "still the first client's";
  ASSERT_EQ(HdvWriteGuestMemory(instance_, kRamBase, sizeof(text), reinterpret_cast<const uint8_t*>(text)), HDV_S_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(view_), text);
  EXPECT_EQ(device_.starts, 1);
}

TEST_F(ServerTest, ArgumentsAreChecked) {
  HdvSimVfioUserServer* server = nullptr;
  EXPECT_EQ(HdvSimVfioUserListen(instance_, nullptr, &server), HDV_E_POINTER);
  EXPECT_EQ(HdvSimVfioUserListen(instance_, std::string(200, 'x').c_str(), &server), HDV_E_INVALIDARG);
  EXPECT_EQ(HdvSimVfioUserListen(reinterpret_cast<HDV_DEVICE>(0x999), "/tmp/x.sock", &server), HDV_E_HANDLE);
  EXPECT_EQ(HdvSimVfioUserServeSocket(instance_, -1, &server), HDV_E_INVALIDARG);
  EXPECT_EQ(HdvSimVfioUserWaitForConnections(nullptr, 1, 0), HDV_E_POINTER);
  EXPECT_EQ(server, nullptr);
  HdvSimVfioUserClose(nullptr);
}

}  // namespace
}  // namespace hdvsim::vfio_user::testing
