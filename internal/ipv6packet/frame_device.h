// Raw Ethernet access to the LAN interface, as the IPv6 packet broker sees it.
//
// A frameDevice reads whole incoming Ethernet frames carrying IPv6 and writes frames whose Ethernet
// header the caller built. ReadFrame is called from one thread only and WriteFrame from one other
// thread only; Close may be called from a third thread, makes a blocked ReadFrame return, and is
// harmless when repeated. After Close both operations fail with an error for which
// isClosedError() holds.
//
// On macOS the device is a BPF device (packet_device_macos.cpp); on Linux an AF_PACKET socket
// (packet_device_linux.cpp). Both install the same kernel filter program, so only IPv6 frames
// reach the process. The broker obtains its device through the replaceable openPacketDevice.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace nimbrel::ipv6packet {

class frameDevice {
 public:
  virtual ~frameDevice() = default;
  virtual base::Status Close() = 0;
  // The next frame; the bytes stay valid until the next ReadFrame or Close.
  virtual base::Result<std::span<const uint8_t>> ReadFrame() = 0;
  virtual base::Status WriteFrame(std::span<const uint8_t> frame) = 0;

  // The relay loops' batches. ReadFrames waits as ReadFrame does, then fills `frames` with the frames
  // already waiting (at least one, at most frames.size()) and returns how many; the bytes stay valid
  // until the next read or Close. WriteFrames writes the frames in order and stops at the first that
  // fails. The defaults go one frame at a time; a device that moves a batch in one system call
  // overrides them. Same threads as the single forms.
  virtual base::Result<size_t> ReadFrames(std::span<std::span<const uint8_t>> frames);
  virtual base::Status WriteFrames(std::span<const std::span<const uint8_t>> frames);
};

using openPacketDeviceFunc =
    std::function<base::Result<std::unique_ptr<frameDevice>>(const std::string& iface, int mtu)>;

// Opens the platform's frame device on an interface for IPv6 frames of `mtu`. Replaceable in tests.
extern openPacketDeviceFunc openPacketDevice;

// The error a closed device or socket reports ("use of closed file").
const base::Error& errClosed();
bool isClosedError(const base::Error& err);

// One classic BPF instruction; the same layout as the kernel's on macOS and Linux.
struct bpfInstruction {
  uint16_t code;
  uint8_t jt;
  uint8_t jf;
  uint32_t k;
};

// The filter every frame device installs: accept frames whose EtherType (the 16-bit value at byte 12)
// is IPv6, up to 65535 bytes; reject everything else.
inline constexpr std::array<bpfInstruction, 4> ipv6FilterProgram = {{
    {0x28, 0, 0, 12},      // ldh [12]
    {0x15, 0, 1, 0x86DD},  // jeq #0x86dd, next, skip one
    {0x06, 0, 0, 65535},   // ret #65535
    {0x06, 0, 0, 0},       // ret #0
}};

// Runs a classic BPF program of the kinds above (load half-word, jump-if-equal, return) over a frame;
// the accepted length, or 0 for a rejected frame. Lets tests check the program without a kernel.
uint32_t runFilterProgram(std::span<const bpfInstruction> program, std::span<const uint8_t> frame);

// --- BPF read buffers (macOS layout; parsed the same way on any host so it can be tested here) ---

inline constexpr size_t bpfHeaderMinimum = 18;
inline constexpr size_t bpfRecordHeader = 20;  // the C record header's size, with padding
inline constexpr size_t bpfWordAlign(size_t n) { return (n + 3) & ~size_t{3}; }

// Splits a filled BPF read buffer into its frames, each a separate copy, in buffer order. Stops at the
// first record that is too short or whose captured bytes do not lie inside the buffer.
std::vector<std::vector<uint8_t>> parseBPFFrames(std::span<const uint8_t> buffer);

// Opens the first BPF device of /dev/bpf0 .. /dev/bpf255 that `open_device` can open. A busy or
// refused device is remembered and the next one tried; a device that does not exist ends the search.
// Returns the descriptor, or "open an available /dev/bpf device: %w" wrapping the last remembered
// failure (or the missing-file error when none was remembered). `open_device` returns a descriptor or
// -1 with errno set.
base::Result<int> openFirstBPF(const std::function<int(const std::string& path)>& open_device);

}  // namespace nimbrel::ipv6packet
