// The custom DNS preview: the complete candidate configuration built from a read-only draft snapshot
// with the previewed document, and what it would change, what blocks it and what the proxy core would
// finally receive.
//
// It runs as root under the gateway lifecycle lock (tried once) and composes into a temporary
// ".custom-dns-preview-*" folder inside runtime.dir that is removed afterwards whatever happens, so a
// preview leaves no file behind and changes neither the configuration nor the store. Problems of the
// candidate become blockers of the answer; only a refused draft, a stale revision, the lock or a
// cancelled request fail the preview itself.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/controlapi/helperclient/runners.h"

namespace nimbrel::controlapi {

Result<CustomDNSPreview> previewCustomDNS(const Context& ctx, const std::string& configPath,
                                          const PolicyWorkspaceInput& draft);

// Never fails: every problem becomes a blocker. `folder` takes the candidate's files.
CustomDNSPreview composeCustomDNSPreview(const config::Config& cfg, const PolicyWorkspaceInput& draft,
                                         const std::string& folder);

}  // namespace nimbrel::controlapi
