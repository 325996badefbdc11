// The installer tool's command line: install a seed configuration into the install tree, check a
// seed for shipping (--validate-package-source, no root needed) or switch device policy on in an
// installed configuration (--enable-device-policy).
//
// run returns the process's exit status: 0 done, 1 failed (the message on standard error), 2 a bad
// command line. Standard output carries only the success line.
#pragma once

#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace nimbrel::installcmd {

// The effective user id; replaceable so the command line can be tested without root.
extern std::function<uid_t()> effectiveUID;

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace nimbrel::installcmd
