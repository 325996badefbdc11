#include "internal/ipv6packet/frame_device.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/files.h"

namespace nimbrel::ipv6packet {

const base::Error& errClosed() {
  static const base::Error e = base::New("use of closed file");
  return e;
}

bool isClosedError(const base::Error& err) { return base::Is(err, errClosed()); }

base::Result<size_t> frameDevice::ReadFrames(std::span<std::span<const uint8_t>> frames) {
  if (frames.empty()) return size_t{0};
  auto frame = ReadFrame();
  if (!frame) return frame.error();
  frames[0] = *frame;
  return size_t{1};
}

base::Status frameDevice::WriteFrames(std::span<const std::span<const uint8_t>> frames) {
  for (std::span<const uint8_t> frame : frames) NIMBREL_TRY(WriteFrame(frame));
  return {};
}

uint32_t runFilterProgram(std::span<const bpfInstruction> program, std::span<const uint8_t> frame) {
  uint32_t acc = 0;
  for (size_t pc = 0; pc < program.size(); ++pc) {
    const bpfInstruction& in = program[pc];
    switch (in.code) {
      case 0x28:  // ldh [k]
        if (size_t{in.k} + 2 > frame.size()) return 0;
        acc = uint32_t{frame[in.k]} << 8 | frame[in.k + 1];
        break;
      case 0x15:  // jeq #k
        pc += acc == in.k ? in.jt : in.jf;
        break;
      case 0x06:  // ret #k
        return in.k;
      default:
        return 0;
    }
  }
  return 0;
}

namespace {
uint32_t loadU32(std::span<const uint8_t> b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, sizeof v);  // host byte order, as the kernel writes it
  return v;
}
uint16_t loadU16(std::span<const uint8_t> b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
}  // namespace

std::vector<std::vector<uint8_t>> parseBPFFrames(std::span<const uint8_t> buffer) {
  std::vector<std::vector<uint8_t>> frames;
  frames.reserve(8);
  size_t offset = 0;
  while (buffer.size() - offset >= bpfRecordHeader) {
    size_t captured = loadU32(buffer, offset + 8);
    size_t header = loadU16(buffer, offset + 16);
    if (header < bpfHeaderMinimum) break;
    size_t start = offset + header;
    if (start > buffer.size() || captured > buffer.size() - start) break;
    frames.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                        buffer.begin() + static_cast<std::ptrdiff_t>(start + captured));
    size_t next = bpfWordAlign(header + captured);
    if (next > buffer.size() - offset) break;
    offset += next;
  }
  return frames;
}

base::Result<int> openFirstBPF(const std::function<int(const std::string& path)>& open_device) {
  base::Error last;
  for (int i = 0; i < 256; ++i) {
    std::string path = fmt::format("/dev/bpf{}", i);
    int fd = open_device(path);
    if (fd >= 0) return fd;
    int err = errno;
    if (err == ENOENT) break;
    last = base::PathError("open", path, err);
  }
  if (!last) last = base::New("file does not exist");
  return base::Wrap(last, "open an available /dev/bpf device");
}

}  // namespace nimbrel::ipv6packet
