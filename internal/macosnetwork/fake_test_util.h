// Test seams: a scripted command runner and scutil, and a fixed interface table, installed for the
// lifetime of a FakeMac and restored after.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/macosnetwork/command.h"

namespace nimbrel::macosnetwork::testing {

class FakeMac {
 public:
  struct Reply {
    std::string output;
    base::Error error;
  };

  FakeMac() : saved_run_(runCommand), saved_sc_(runSCQuery), saved_table_(interfaceTable) {
    runCommand = [this](const base::Context&, const std::string& program, const std::vector<std::string>& args) {
      return Answer(program + (args.empty() ? "" : " " + JoinArgs(args)), args, program);
    };
    runSCQuery = [this](const base::Context&, const std::string& query) {
      return Answer("scutil<<" + query, {}, "scutil");
    };
    interfaceTable.byName = [this](std::string_view name) -> base::Result<base::NetInterface> {
      auto it = ifaces.find(std::string(name));
      if (it == ifaces.end()) return base::WrapWithMessage(base::ErrNoSuchInterface(), "route ip+net: no such network interface");
      return it->second;
    };
    interfaceTable.addrs = [this](const base::NetInterface& i) -> base::Result<std::vector<std::string>> {
      return addrs[i.name];
    };
  }
  ~FakeMac() {
    runCommand = saved_run_;
    runSCQuery = saved_sc_;
    interfaceTable = saved_table_;
  }

  // Scripts (or re-scripts) the reply of one exact command line ("/usr/sbin/networksetup -getinfo
  // Wi-Fi"), or of one scutil query ("scutil<<show ...").
  void On(const std::string& line, std::string output, base::Error error = {}) {
    replies_[line] = {{std::move(output), std::move(error)}};
    used_[line] = 0;
  }
  // Replies used in turn, the last one repeating.
  void OnSeq(const std::string& line, std::vector<Reply> replies) {
    replies_[line] = std::move(replies);
    used_[line] = 0;
  }
  void Fail(const std::string& line, const std::string& output = "boom") {
    On(line, "", base::New(line + ": exit status 1: " + output));
  }

  std::vector<std::string> calls;                // every command line, in order
  std::vector<std::vector<std::string>> argvs;   // the arguments of each
  std::map<std::string, base::NetInterface> ifaces;
  std::map<std::string, std::vector<std::string>> addrs;

 private:
  base::Result<std::string> Answer(const std::string& line, const std::vector<std::string>& args, const std::string&) {
    calls.push_back(line);
    argvs.push_back(args);
    auto it = replies_.find(line);
    if (it == replies_.end()) return base::New("unscripted: " + line);
    size_t& n = used_[line];
    const Reply& r = it->second[std::min(n, it->second.size() - 1)];
    ++n;
    if (r.error) return r.error;
    return r.output;
  }

  std::map<std::string, std::vector<Reply>> replies_;
  std::map<std::string, size_t> used_;
  RunFunc saved_run_;
  SCQueryFunc saved_sc_;
  InterfaceTable saved_table_;
};

}  // namespace nimbrel::macosnetwork::testing
