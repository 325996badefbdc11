// security: the Mac's keychain tool, as far as the product uses it: reading one generic-password
// item ("find-generic-password -a ACCOUNT -s SERVICE [-w]"), and adding one for test set-up
// ("add-generic-password -a ACCOUNT -s SERVICE -w PASSWORD [-U]"). State section "keychain":
// {"generic_passwords": [{"service", "account", "password"}]}. A missing item fails as the Mac's
// tool does: the search error on standard error and exit status 44.
#include "testing/simmac/simmac.h"
#include "testing/simmac/state.h"

namespace nimbrel::simmac {
namespace {

void Defaults(Json& state) {
  if (!state.contains("keychain")) state["keychain"] = {{"generic_passwords", Json::array()}};
}

constexpr const char* kNotFound =
    "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.\n";
constexpr const char* kDuplicate =
    "security: SecKeychainItemCreateFromContent (<default>): The specified item already exists in the keychain.\n";

struct ItemArgs {
  std::string account, service, password;
  bool has_account = false, has_service = false, print_password = false, has_password = false, update = false;
  bool ok = true;
};

// The options of find- and add-generic-password. "-w" takes a value only when adding.
ItemArgs ParseItemArgs(const std::vector<std::string>& a, bool adding) {
  ItemArgs r;
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string& o = a[i];
    auto value = [&](std::string& out, bool& has) {
      if (i + 1 >= a.size()) {
        r.ok = false;
        return;
      }
      out = a[++i];
      has = true;
    };
    if (o == "-a") {
      value(r.account, r.has_account);
    } else if (o == "-s") {
      value(r.service, r.has_service);
    } else if (o == "-w") {
      if (adding) {
        value(r.password, r.has_password);
      } else {
        r.print_password = true;
      }
    } else if (o == "-U" && adding) {
      r.update = true;
    } else {
      r.ok = false;
    }
  }
  return r;
}

Json* FindItem(Json& items, const ItemArgs& q) {
  for (Json& item : items) {
    if (q.has_account && item.value("account", "") != q.account) continue;
    if (q.has_service && item.value("service", "") != q.service) continue;
    return &item;
  }
  return nullptr;
}

std::string Attributes(const Json& item) {
  return "keychain: \"/Users/nimbrel/Library/Keychains/login.keychain-db\"\n"
         "version: 512\n"
         "class: \"genp\"\n"
         "attributes:\n"
         "    \"acct\"<blob>=\"" + item.value("account", "") + "\"\n"
         "    \"svce\"<blob>=\"" + item.value("service", "") + "\"\n";
}

int Security(Invocation& inv) {
  const auto& a = inv.args;
  Json& keychain = Section(inv.state, "keychain");
  if (!keychain.contains("generic_passwords") || !keychain["generic_passwords"].is_array())
    keychain["generic_passwords"] = Json::array();
  Json& items = keychain["generic_passwords"];
  if (a.empty()) {
    inv.err = "usage: security [-h] [-i] [-l] [-p prompt] [-q] [-v] [command] [opt ...]\n";
    return 2;
  }
  if (a[0] == "find-generic-password") {
    ItemArgs q = ParseItemArgs(a, false);
    if (!q.ok) {
      inv.err = "security: find-generic-password: illegal option\n";
      return 2;
    }
    Json* item = FindItem(items, q);
    if (item == nullptr) {
      inv.err = kNotFound;
      return 44;
    }
    if (q.print_password) {
      inv.out = item->value("password", "") + "\n";
    } else {
      inv.out = Attributes(*item);
    }
    return 0;
  }
  if (a[0] == "add-generic-password") {
    ItemArgs q = ParseItemArgs(a, true);
    if (!q.ok || !q.has_password) {
      inv.err = "security: add-generic-password: illegal option\n";
      return 2;
    }
    ItemArgs exact = q;
    exact.has_account = exact.has_service = true;
    if (Json* existing = FindItem(items, exact)) {
      if (!q.update) {
        inv.err = kDuplicate;
        return 45;
      }
      (*existing)["password"] = q.password;
      return 0;
    }
    items.push_back({{"service", q.service}, {"account", q.account}, {"password", q.password}});
    return 0;
  }
  inv.err = "security: unknown command \"" + a[0] + "\"\n";
  return 2;
}

}  // namespace
SIMMAC_COMMAND("security", "/usr/bin/security", Security);
SIMMAC_DEFAULTS(Defaults);
}  // namespace nimbrel::simmac
