// BAR 0 of the NVMe controller: register offsets, field positions and the values this controller reports.
#pragma once

#include <cstdint>

namespace nvme::reg {

inline constexpr uint64_t kBarSize = 16 * 1024;

// The field of `value` at `shift`, `mask` wide.
inline constexpr uint32_t Field(uint32_t value, unsigned shift, uint32_t mask) { return (value >> shift) & mask; }

// ---- Offsets ----
inline constexpr uint64_t kCap = 0x00;    // controller capabilities, 64-bit, read-only
inline constexpr uint64_t kVs = 0x08;     // version
inline constexpr uint64_t kIntms = 0x0C;  // interrupt mask set (write 1s), reads the mask
inline constexpr uint64_t kIntmc = 0x10;  // interrupt mask clear (write 1s), reads the mask
inline constexpr uint64_t kCc = 0x14;     // controller configuration
inline constexpr uint64_t kCsts = 0x1C;   // controller status, read-only
inline constexpr uint64_t kNssr = 0x20;   // subsystem reset: not supported, reads 0
inline constexpr uint64_t kAqa = 0x24;    // admin queue sizes
inline constexpr uint64_t kAsq = 0x28;    // admin submission queue base, 64-bit
inline constexpr uint64_t kAcq = 0x30;    // admin completion queue base, 64-bit
inline constexpr uint64_t kDoorbells = 0x1000;

// With a doorbell stride of 4 bytes, queue y's submission tail sits at 0x1000 + 8y and its
// completion head 4 bytes further on.
inline constexpr uint64_t SubmissionTailDoorbell(uint16_t queue) { return kDoorbells + 8ull * queue; }
inline constexpr uint64_t CompletionHeadDoorbell(uint16_t queue) { return kDoorbells + 8ull * queue + 4; }

// ---- CAP ----
inline constexpr uint64_t kCapMqesMask = 0xFFFF;          // 0-based maximum entries of one queue
inline constexpr uint64_t kCapCqr = 1ull << 16;           // queues must be physically contiguous
inline constexpr unsigned kCapTimeoutShift = 24;          // worst-case ready time, 500 ms units
inline constexpr uint64_t kCapCssNvm = 1ull << 37;        // the NVM command set
inline constexpr unsigned kCapMpsMinShift = 48;           // 2^(12 + n): 0 means 4 KiB
inline constexpr unsigned kCapMpsMaxShift = 52;

inline constexpr uint32_t kVersion = 0x00010400;  // 1.4.0

// ---- CC ----
inline constexpr uint32_t kCcEnable = 1u << 0;
inline constexpr unsigned kCcCssShift = 4;   // 3 bits; 0 is the NVM command set
inline constexpr unsigned kCcMpsShift = 7;   // 4 bits; page size 2^(12 + n)
inline constexpr unsigned kCcAmsShift = 11;  // 3 bits; 0 is round robin
inline constexpr unsigned kCcShnShift = 14;  // 2 bits; non-zero asks for a shutdown
inline constexpr unsigned kCcIosqesShift = 16;
inline constexpr unsigned kCcIocqesShift = 20;
inline constexpr uint32_t kCcWritable = 0x00FFFFF1;  // EN, CSS, MPS, AMS, SHN, IOSQES, IOCQES

// ---- CSTS ----
inline constexpr uint32_t kCstsReady = 1u << 0;
inline constexpr uint32_t kCstsFatal = 1u << 1;
inline constexpr unsigned kCstsShstShift = 2;
inline constexpr uint32_t kCstsShstMask = 3u << kCstsShstShift;
inline constexpr uint32_t kCstsShutdownComplete = 2u << kCstsShstShift;

// ---- AQA ----  (both 0-based, 12 bits)
inline constexpr uint32_t kAqaWritable = 0x0FFF0FFF;

}  // namespace nvme::reg
