// pfctl's output is outside input: the status and anchor-list readers must never crash, an anchor
// name splits into parts that name it again, and an anchor that pfctl lists is found whatever
// precedes it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/pf/pf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pf = nimbrel::pf;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool enabled = pf::statusEnabled(in);
  // The first status line decides; what follows it cannot change the answer.
  if (enabled && !pf::statusEnabled(std::string(in) + "\nStatus: Disabled\n")) std::abort();

  pf::AnchorSplit split = pf::splitAnchor(in.substr(0, 64));
  if (split.child.find('/') != std::string::npos) std::abort();
  std::string full = split.parent.empty() ? split.child : split.parent + "/" + split.child;
  pf::AnchorSplit again = pf::splitAnchor(full);
  if (again.parent != split.parent || again.child != split.child) std::abort();

  (void)pf::anchorOutputContains(in, split);
  // pfctl prints anchor names as they are; a name with blanks or line breaks is not one it lists.
  bool printable = std::all_of(full.begin(), full.end(), [](char c) { return c > ' ' && c != 0x7f; });
  if (printable && !pf::anchorOutputContains(std::string(in) + "\n  " + full + "\n", split)) std::abort();
  (void)pf::anchorOutputContains(in, {"com.apple", "velkor"});
  return 0;
}
