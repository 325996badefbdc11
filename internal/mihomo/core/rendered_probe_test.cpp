// The rendered configuration against the stand-in core: its readiness probe is answered.
#include <gtest/gtest.h>

#include <string>

#include "internal/base/context.h"
#include "internal/mihomo/compose/dns_bindings.h"
#include "internal/mihomo/compose/renderer_fixture_test.h"
#include "internal/mihomo/core/dns_probe.h"
#include "testing/stubcore/harness.h"

namespace nimbrel::mihomo {
namespace {

// The readiness probe of a self DNS configuration is answered by the core it was rendered for. The
// listener moves to an ephemeral loopback port here; everything else is the rendered text.
TEST_F(RendererTest, StandInCoreAnswersTheReadinessProbe) {
  auto cfg = Imported(kSelfDNSProfile);
  cfg.Mihomo.APIAddr = "127.0.0.1:0";
  cfg.Runtime.Dir = (dir_ / "run").string();
  std::string text = Render(cfg);
  auto probe = finalDNSProbeName(text);
  ASSERT_TRUE(probe.ok());
  ASSERT_FALSE(probe->empty());
  const std::string listen = "  listen: 127.0.0.1:1053\n";
  size_t at = text.find(listen);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, listen.size(), "  listen: 127.0.0.1:0\n");
  std::string file = Write("probe.yaml", text);
  auto core = stubcore::StubcoreProcess::Start(dir_.string(), file, (dir_ / "probe.log").string());
  ASSERT_TRUE(core.ok()) << core.error().Message();
  auto addr = (*core)->WaitForLog("DNS server listening at: ", std::chrono::seconds(10));
  ASSERT_TRUE(addr.ok()) << (*core)->Log();
  for (const char* transport : {"udp", "tcp"}) {
    auto st = queryPreparedDNS(base::Background(), transport, *addr, *probe);
    EXPECT_TRUE(st.ok()) << transport << ": " << st.error().Message();
  }
  EXPECT_FALSE(queryPreparedDNS(base::Background(), "udp", *addr, "nimbrel-ready-other.invalid").ok());
}

}  // namespace
}  // namespace nimbrel::mihomo
