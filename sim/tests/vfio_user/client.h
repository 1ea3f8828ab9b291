// Builds vfio-user messages the way a client sends them, for the tests and the fuzzer.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "vfio_user/message.h"

namespace hdvsim::vfio_user::testing {

inline Message RawCommand(uint16_t command, const void* payload, size_t length, uint32_t flags = 0,
                          uint16_t id = 7) {
  Message message;
  message.header.id = id;
  message.header.command = command;
  message.header.size = static_cast<uint32_t>(sizeof(Header) + length);
  message.header.flags = flags;
  if (length != 0) {
    message.payload.resize(length);
    std::memcpy(message.payload.data(), payload, length);
  }
  return message;
}

inline Message Command(uint16_t command) { return RawCommand(command, nullptr, 0); }

template <typename Fixed>
Message Command(uint16_t command, const Fixed& payload, uint32_t flags = 0) {
  return RawCommand(command, &payload, sizeof(payload), flags);
}

inline Message VersionCommand() {
  static const char kJson[] = "{\"capabilities\":{\"max_msg_fds\":16,\"pgsizes\":4096}}";
  std::vector<uint8_t> payload(4 + sizeof(kJson), 0);
  std::memcpy(payload.data() + 4, kJson, sizeof(kJson));
  return RawCommand(kVersion, payload.data(), payload.size());
}

// A region access with data (writes) or without (reads).
inline Message RegionCommand(uint16_t command, uint32_t region, uint64_t offset, uint32_t count,
                             const void* data = nullptr, uint32_t flags = 0) {
  std::vector<uint8_t> payload(sizeof(RegionAccessPayload));
  const RegionAccessPayload access{offset, region, count};
  std::memcpy(payload.data(), &access, sizeof(access));
  if (data != nullptr) payload.insert(payload.end(), static_cast<const uint8_t*>(data),
                                      static_cast<const uint8_t*>(data) + count);
  return RawCommand(command, payload.data(), payload.size(), flags);
}

// The serialised bytes of a message, as they go on the wire.
inline std::vector<uint8_t> Bytes(const Message& message) {
  std::vector<uint8_t> bytes(sizeof(Header));
  std::memcpy(bytes.data(), &message.header, sizeof(Header));
  bytes.insert(bytes.end(), message.payload.begin(), message.payload.end());
  return bytes;
}

}  // namespace hdvsim::vfio_user::testing
