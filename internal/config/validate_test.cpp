/*
 * Checks config validation from three sides: whole configs, single values and files on disk. The
 * table test takes a config from Default(), lets a row damage or adjust it, and compares the text
 * of the resulting error with the row's expectation, so both the rule and its wording are pinned.
 * A second test shows what the flag of validateConfig switches, and a third calls the small value
 * predicates directly. The fixture tests at the end write YAML into a private directory and
 * compare how strict the loaders are with the same text. Tests share no mutable state, so they can
 * run in any order.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/base/files.h"
#include "internal/config/load.h"

namespace nimbrel::config {
namespace {

using namespace std::string_literals;

namespace fs = std::filesystem;

// One case of the validation table: a label, an edit to a default config, and the outcome expected
// from Validate. Keeping the edit as a function lets a row touch several fields, or call one of
// the helpers below first and then break one thing.
struct Row {
  // Appears in the failure output, since all rows run inside a single test and the label is what
  // tells them apart there.
  std::string name;
  // Receives a config fresh from Default(). Fields it leaves alone keep their defaults, which the
  // "default" row shows to be valid, so the error that comes back stems from what the row set.
  std::function<void(Config&)> change;
  // Compared with the whole error text, not a part of it, so rewording a message in the validator
  // means rewording it here too.
  std::string message;  // empty: passes
};

// Four runs of the sixteen lowercase hex digits make 64 characters, the length of a SHA-256 digest
// in hex. Rows derive bad values from it by dropping or adding one character, so it must itself
// stay well formed.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Mode and path go together because each alone is an error: imported mode without a profile
// reports a missing profile, and a profile in managed mode reports the wrong mode. The path need
// not exist, since rows using it reach later checks without such a file.
void Imported(Config& c) {
  c.Mihomo.ProfileMode = "imported";
  c.Mihomo.Profile = "/p.yaml";
}
// Several rules demand tun mode, among them same_lan, the system proxy and TUN IPv6. Calling this
// in a row takes that complaint away, so the fault the row is about is the one reported.
void Tun(Config& c) { c.Transparent.Mode = "tun"; }
// Turns on the Tailscale section, whose values are ignored while it is off. The "tailscale
// default" row passes with this call alone, so a row that adds one bad value knows where the error
// comes from.
void Tailscale(Config& c) { c.Tailscale.Enabled = true; }
// Makes the upstream proxy section count, as a bad name passes while it is off. Rows must call
// this before their own change: the "proxy port" row sets the port back to 0, and a later call
// would overwrite that with 8080.
void Proxy(Config& c) {
  c.UpstreamProxy.Enabled = true;
  c.UpstreamProxy.Port = 8080;
}

// One row per message of the validator, in the order the checks run, plus the passes that matter.
std::vector<Row> Rows() {
  // Strings with an embedded NUL carry the s suffix; a plain literal would be cut at the NUL and
  // the row would test a harmless value. Limits are tried on both sides: "bridge100.v_1-x" has 15
  // characters and passes, 16 times 'e' fails. The huge prefix is 2^32 + 24, which would become a
  // valid 24 if narrowed to 32 bits before the range check. Where a row holds two faults, its
  // message also fixes which check comes first.
  return {
      {"default", [](Config&) {}, ""},
      {"mode", [](Config& c) { c.Gateway.Mode = "bridge"; }, "gateway.mode must be isolated_lan, same_lan, or same_wifi_dhcp"},
      {"interface", [](Config& c) { c.Gateway.Interface = " "; }, "gateway.interface is required"},
      {"interface control", [](Config& c) { c.Gateway.Interface = "en0\nbind-dynamic"; },
       "gateway.interface must not contain control characters"},
      {"interface after NUL", [](Config& c) { c.Gateway.Interface = "en0\0"s; },
       "gateway.interface must not contain control characters"},
      {"interface with more", [](Config& c) { c.Gateway.Interface = "en0 proto tcp"; },
       "gateway.interface must be an interface name of at most 15 letters, digits, \".\", \"-\" or \"_\""},
      {"interface ideographic space", [](Config& c) { c.Gateway.Interface = "en0\u3000"; },
       "gateway.interface must be an interface name of at most 15 letters, digits, \".\", \"-\" or \"_\""},
      {"interface too long", [](Config& c) { c.Gateway.Interface = std::string(16, 'e'); },
       "gateway.interface must be an interface name of at most 15 letters, digits, \".\", \"-\" or \"_\""},
      {"interface 15", [](Config& c) { c.Gateway.Interface = "bridge100.v_1-x"; }, ""},
      {"upstream interface", [](Config& c) { c.Gateway.UpstreamInterface = ""; }, "gateway.upstream_interface is required"},
      {"upstream interface control", [](Config& c) { c.Gateway.UpstreamInterface = "en0\n"; },
       "gateway.upstream_interface must not contain control characters"},
      {"upstream interface comment", [](Config& c) { c.Gateway.UpstreamInterface = "en1#"; },
       "gateway.upstream_interface must be an interface name of at most 15 letters, digits, \".\", \"-\" or \"_\""},
      {"upstream interface padded", [](Config& c) { c.Gateway.UpstreamInterface = " en1"; },
       "gateway.upstream_interface must be an interface name of at most 15 letters, digits, \".\", \"-\" or \"_\""},
      {"lan ip", [](Config& c) { c.Gateway.LANIP = "fe80::1"; }, "gateway.lan_ip must be a valid IPv4 address"},
      {"lan ip spaces", [](Config& c) { c.Gateway.LANIP = " 192.168.50.1"; }, "gateway.lan_ip must be a valid IPv4 address"},
      {"lan ip directive after NUL", [](Config& c) { c.Gateway.LANIP = "192.168.50.1\0\nconf-file=/x"s; },
       "gateway.lan_ip must be a valid IPv4 address"},
      {"prefix", [](Config& c) { c.Gateway.LANPrefixLen = 31; }, "gateway.lan_prefix_len must be between 8 and 30"},
      {"prefix huge", [](Config& c) { c.Gateway.LANPrefixLen = (int64_t{1} << 32) + 24; },
       "gateway.lan_prefix_len must be between 8 and 30"},
      {"prefix zero", [](Config& c) { c.Gateway.LANPrefixLen = 0; }, ""},
      {"lan ip network", [](Config& c) { c.Gateway.LANIP = "192.168.50.0"; },
       "gateway.lan_ip must not be the 192.168.50.0/24 network or broadcast address"},
      {"dhcp binary", [](Config& c) { c.DHCP.Binary = ""; }, "dhcp.binary is required"},
      {"dhcp binary control", [](Config& c) { c.DHCP.Binary = "/usr/sbin/dnsmasq\x7f"; },
       "dhcp.binary must not contain control characters"},
      {"range start", [](Config& c) { c.DHCP.RangeStart = "x"; }, "dhcp.range_start must be a valid IPv4 address"},
      {"range start after NUL", [](Config& c) { c.DHCP.RangeStart = "192.168.50.100\0,x"s; },
       "dhcp.range_start must be a valid IPv4 address"},
      {"range end", [](Config& c) { c.DHCP.RangeEnd = "::1"; }, "dhcp.range_end must be a valid IPv4 address"},
      {"range end after NUL", [](Config& c) { c.DHCP.RangeEnd = "192.168.50.200\0"s; },
       "dhcp.range_end must be a valid IPv4 address"},
      {"lease time", [](Config& c) { c.DHCP.LeaseTime = "\t"; }, "dhcp.lease_time is required"},
      {"lease time control", [](Config& c) { c.DHCP.LeaseTime = "12h\ndhcp-script=/tmp/x"; },
       "dhcp.lease_time must not contain control characters"},
      {"lease time extra field", [](Config& c) { c.DHCP.LeaseTime = "12h,static"; }, "dhcp.lease_time must be a number of seconds, with m, h, d or w for minutes, hours, days or weeks, or infinite"},
      {"lease time padded", [](Config& c) { c.DHCP.LeaseTime = "12h\u2003"; }, "dhcp.lease_time must be a number of seconds, with m, h, d or w for minutes, hours, days or weeks, or infinite"},
      {"lease time two units", [](Config& c) { c.DHCP.LeaseTime = "1hm"; }, "dhcp.lease_time must be a number of seconds, with m, h, d or w for minutes, hours, days or weeks, or infinite"},
      {"lease time forms", [](Config& c) { c.DHCP.LeaseTime = "45M"; }, ""},
      {"lease time seconds", [](Config& c) { c.DHCP.LeaseTime = "3600"; }, ""},
      {"lease time infinite", [](Config& c) { c.DHCP.LeaseTime = "infinite"; }, ""},
      {"domain control", [](Config& c) { c.DHCP.Domain = "lan\r"; }, "dhcp.domain must not contain control characters"},
      {"domain with range", [](Config& c) { c.DHCP.Domain = "lan,10.0.0.0/8,local"; }, "dhcp.domain must be a domain name of letters, digits and hyphens"},
      {"domain padded", [](Config& c) { c.DHCP.Domain = "\u00a0lan"; }, "dhcp.domain must be a domain name of letters, digits and hyphens"},
      {"domain not utf-8", [](Config& c) { c.DHCP.Domain = "lan\xff"; }, "dhcp.domain must be a domain name of letters, digits and hyphens"},
      {"domain empty label", [](Config& c) { c.DHCP.Domain = "home..lan"; }, "dhcp.domain must be a domain name of letters, digits and hyphens"},
      {"domain dotted", [](Config& c) { c.DHCP.Domain = "Home-1.Example."; }, ""},
      {"domain empty", [](Config& c) { c.DHCP.Domain = ""; }, ""},
      {"domain with dhcp off", [](Config& c) {
         // The domain is checked even with DHCP off, unlike the range, which a later row shows to
         // be skipped in that state.
         c.DHCP.Enabled = false;
         // The space is what breaks the rule here; letters, digits, hyphens and separating dots
         // would pass.
         c.DHCP.Domain = "lan rules";
       }, "dhcp.domain must be a domain name of letters, digits and hyphens"},
      {"range outside", [](Config& c) { c.DHCP.RangeEnd = "192.168.51.1"; },
       "dhcp.enabled requires the DHCP range to remain in gateway LAN 192.168.50.0/24"},
      {"range reversed", [](Config& c) { c.DHCP.RangeStart = "192.168.50.201"; },
       "dhcp.range_start must not be after dhcp.range_end"},
      {"range broadcast", [](Config& c) { c.DHCP.RangeEnd = "192.168.50.255"; },
       "the DHCP range must not include the 192.168.50.0/24 network or broadcast address"},
      {"gateway in range", [](Config& c) { c.DHCP.RangeStart = "192.168.50.1"; },
       "gateway.lan_ip must not be inside the DHCP range"},
      {"single address range", [](Config& c) { c.DHCP.RangeEnd = "192.168.50.100"; }, ""},
      {"dhcp off skips range", [](Config& c) {
         // With DHCP off, a range start that is no address at all goes unreported. Moving the
         // range checks out of the DHCP condition would make this row fail.
         c.DHCP.Enabled = false;
         c.DHCP.RangeStart = "x";
       }, ""},
      {"bypass gateway", [](Config& c) { c.DHCP.BypassGateway = "router"; }, "dhcp.bypass_gateway must be a valid IPv4 address"},
      {"bypass gateway trimmed", [](Config& c) { c.DHCP.BypassGateway = " 192.168.50.254 "; }, ""},
      {"bypass gateway ideographic space", [](Config& c) { c.DHCP.BypassGateway = "\u3000192.168.50.254\u3000"; }, ""},
      {"bypass gateway line break", [](Config& c) { c.DHCP.BypassGateway = "192.168.50.254\n"; },
       "dhcp.bypass_gateway must not contain control characters"},
      {"bypass dns tab", [](Config& c) { c.DHCP.BypassDNS = TextList{"\t1.1.1.1"}; },
       "dhcp.bypass_dns must not contain control characters"},
      {"bypass gateway after NUL", [](Config& c) { c.DHCP.BypassGateway = "192.168.50.254\0"s; },
       "dhcp.bypass_gateway must not contain control characters"},
      {"bypass dns with dhcp off", [](Config& c) {
         // Shows that the bypass DNS list is still validated with DHCP off, in contrast to the
         // range.
         c.DHCP.Enabled = false;
         // The first entry is valid on purpose: the message has to name the second one, so the
         // check must walk the list and quote the entry that fails, not simply the first.
         c.DHCP.BypassDNS = TextList{"1.1.1.1", "dns.example"};
       }, "dhcp.bypass_dns entry \"dns.example\" must be a valid IPv4 address"},
      {"protected without file", [](Config& c) { c.DevicePolicy.ProtectedIPv4 = TextList{"192.168.50.9"}; },
       "device_policy.protected_ipv4 requires device_policy.file"},
      {"dns listen", [](Config& c) { c.DNS.Listen = ""; }, "dns.listen must be a valid IPv4 address"},
      {"dns listen after NUL", [](Config& c) { c.DNS.Listen = "192.168.50.1\0\nserver=1.1.1.1"s; },
       "dns.listen must be a valid IPv4 address"},
      {"dns port", [](Config& c) { c.DNS.Port = 0; }, "dns.port must be between 1 and 65535"},
      {"dns upstream empty", [](Config& c) { c.DNS.Upstream = " "; }, ""},
      {"dns upstream plain", [](Config& c) { c.DNS.Upstream = "127.0.0.1"; }, ""},
      {"dns upstream ipv6", [](Config& c) { c.DNS.Upstream = "::1#53"; }, "dns.upstream must be an IPv4 address or IPv4#port"},
      {"dns upstream two hashes", [](Config& c) { c.DNS.Upstream = "127.0.0.1#53#1"; },
       "dns.upstream must be an IPv4 address or IPv4#port"},
      {"dns upstream port 0", [](Config& c) { c.DNS.Upstream = "127.0.0.1#0"; }, "dns.upstream port must be between 1 and 65535"},
      {"dns upstream empty port", [](Config& c) { c.DNS.Upstream = "127.0.0.1#"; }, "dns.upstream port must be between 1 and 65535"},
      {"dns upstream after NUL", [](Config& c) { c.DNS.Upstream = "127.0.0.1#1053\0\n"s; },
       "dns.upstream must not contain control characters"},
      {"dns upstream padded", [](Config& c) { c.DNS.Upstream = "\u2002127.0.0.1#1053 "; }, ""},
      {"mihomo binary", [](Config& c) { c.Mihomo.Binary = ""; }, "mihomo.binary is required"},
      {"mihomo binary control", [](Config& c) { c.Mihomo.Binary = "mihomo\n"; }, "mihomo.binary must not contain control characters"},
      {"mihomo config", [](Config& c) { c.Mihomo.Config = " "; }, "mihomo.config is required"},
      {"mihomo config control", [](Config& c) { c.Mihomo.Config = "/x/config.yaml\r"; },
       "mihomo.config must not contain control characters"},
      {"mixed port", [](Config& c) { c.Mihomo.MixedPort = 0; }, "mihomo.mixed_port must be between 1 and 65535"},
      {"redir range", [](Config& c) { c.Mihomo.RedirPort = 70000; }, "mihomo.redir_port must be between 0 and 65535"},
      {"redir unsupported", [](Config& c) { c.Mihomo.RedirPort = 7892; },
       "mihomo.redir_port is not supported on macOS; use transparent.mode: \"tun\""},
      {"api addr", [](Config& c) { c.Mihomo.APIAddr = ""; }, "mihomo.api_addr is required"},
      {"api addr control", [](Config& c) { c.Mihomo.APIAddr = "127.0.0.1:9090\n"; },
       "mihomo.api_addr must not contain control characters"},
      {"secret control", [](Config& c) { c.Mihomo.Secret = "s\r\nX-Injected: 1"; }, "mihomo.secret must not contain control characters"},
      {"secret quotes pass", [](Config& c) { c.Mihomo.Secret = "a\"b\\c"; }, ""},
      {"secret not utf-8", [](Config& c) { c.Mihomo.Secret = "s\xc3"; }, "mihomo.secret must be valid UTF-8"},
      {"api addr not utf-8", [](Config& c) { c.Mihomo.APIAddr = "127.0.0.1:9090\xff"; }, "mihomo.api_addr must be valid UTF-8"},
      {"managed with profile", [](Config& c) { c.Mihomo.Profile = "/p.yaml"; },
       "mihomo.profile requires mihomo.profile_mode: \"imported\""},
      {"managed with digest", [](Config& c) { c.Mihomo.ProfileOverlayDigest = kDigest; },
       "mihomo profile composition digests require mihomo.profile_mode: \"imported\""},
      {"imported without profile", [](Config& c) { c.Mihomo.ProfileMode = "imported"; },
       "mihomo.profile is required when mihomo.profile_mode is imported"},
      {"imported profile control", [](Config& c) {
         // Has to come before the append below, because the helper assigns the path and would wipe
         // out the added character.
         Imported(c);
         // Appends the escape character (0x1b), giving "/p.yaml" plus one control byte. The path
         // is still non-empty, so the required check passes and the control character check is the
         // one that answers.
         c.Mihomo.Profile += '\x1b';
       }, "mihomo.profile must not contain control characters"},
      {"imported source digest", [](Config& c) {
         // Digests are refused in managed mode with a different message, so imported mode is
         // needed to reach the format check.
         Imported(c);
         // Drops the leading "0", leaving 63 characters that are all lowercase hex, so length
         // alone is wrong.
         c.Mihomo.ProfileSourceDigest = kDigest.substr(1);
       }, "mihomo.profile_source_digest must be a lowercase SHA-256 digest"},
      {"imported custom dns digest", [](Config& c) {
         // The two assignments that follow are both faults, which makes this row a test of order
         // as well as of format.
         Imported(c);
         // Also invalid, yet the expected message names the custom DNS digest. That digest must
         // therefore be checked before the overlay one.
         c.Mihomo.ProfileOverlayDigest = "X";
         // Has the right length of 64 but uses "ABCDEF" once in capitals, so it fails on case
         // alone. A check that accepted either case would let it through and report the overlay
         // digest instead.
         c.Mihomo.ProfileCustomDNSDigest = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
       }, "mihomo.profile_custom_dns_digest must be a lowercase SHA-256 digest"},
      {"imported overlay digest", [](Config& c) {
         // Leaves the other two digests at their defaults, so the overlay digest is the one bad
         // value.
         Imported(c);
         // One digit too many: 65 characters, the counterpart of the 63 in the source digest row.
         c.Mihomo.ProfileOverlayDigest = kDigest + "0";
       }, "mihomo.profile_overlay_digest must be a lowercase SHA-256 digest"},
      {"imported with upstream proxy", [](Config& c) {
         // Imported mode with a profile is valid by itself; the clash comes from the proxy
         // switched on below.
         Imported(c);
         // A well formed digest next to imported mode must draw no complaint, so this row also
         // covers the accepting side of the digest check.
         c.Mihomo.ProfileSourceDigest = kDigest;
         // Set directly, without the helper that also supplies a port. The conflict with imported
         // mode is what must be reported, whatever the other proxy fields hold.
         c.UpstreamProxy.Enabled = true;
       }, "upstream_proxy.enabled cannot be true when mihomo.profile_mode is imported"},
      {"profile mode", [](Config& c) { c.Mihomo.ProfileMode = "Managed"; }, "mihomo.profile_mode must be managed or imported"},

      {"tailscale off ignores", [](Config& c) {
         // A name of 100 characters is over the limit of 64, but it must not matter while
         // Tailscale is disabled.
         c.Tailscale.DisplayName = std::string(100, 'x');
         // A network covering all of IPv4 would overlap the LAN if peers were checked. Together
         // with the long name it shows that the disabled section is skipped and not just one field
         // of it.
         c.Tailscale.PeerCIDRs = TextList{"0.0.0.0/0"};
       }, ""},
      {"tailscale default", Tailscale, ""},
      {"display name blank", [](Config& c) { Tailscale(c); c.Tailscale.DisplayName = " "; },
       "tailscale.display_name must be a non-empty label without control characters"},
      {"display name control", [](Config& c) { Tailscale(c); c.Tailscale.DisplayName = "a\x7f"; },
       "tailscale.display_name must be a non-empty label without control characters"},
      {"display name ideographic space only", [](Config& c) { Tailscale(c); c.Tailscale.DisplayName = "\u3000\u2002"; },
       "tailscale.display_name must be a non-empty label without control characters"},
      {"display name not utf-8", [](Config& c) { Tailscale(c); c.Tailscale.DisplayName = "mac\xe7"; },
       "tailscale.display_name must be valid UTF-8"},
      {"display name 64 chinese", [](Config& c) {
         // Without the section enabled the row would pass for the wrong reason, as its name would
         // not be looked at.
         Tailscale(c);
         // Emptied first because the loop appends; anything left from the default would push the
         // count past 64.
         c.Tailscale.DisplayName.clear();
         // Each character takes three bytes in UTF-8, so the name is 192 bytes long but 64
         // characters. It passes because the limit counts characters; a check on size() would
         // refuse it.
         for (int i = 0; i < 64; ++i) c.Tailscale.DisplayName += "网";
       }, ""},
      {"display name 65", [](Config& c) { Tailscale(c); c.Tailscale.DisplayName = std::string(65, 'a'); },
       "tailscale.display_name must not exceed 64 characters"},
      {"hostname", [](Config& c) { Tailscale(c); c.Tailscale.Hostname = "-mac"; },
       "tailscale.hostname must be a DNS label using letters, numbers, and hyphens"},
      {"hostname 64", [](Config& c) { Tailscale(c); c.Tailscale.Hostname = std::string(64, 'a'); },
       "tailscale.hostname must be a DNS label using letters, numbers, and hyphens"},
      {"hostname 63", [](Config& c) { Tailscale(c); c.Tailscale.Hostname = std::string(63, 'a'); }, ""},
      {"control url scheme", [](Config& c) { Tailscale(c); c.Tailscale.ControlURL = "ftp://x.example"; },
       "tailscale.control_url must be an HTTP or HTTPS URL"},
      {"control url host", [](Config& c) { Tailscale(c); c.Tailscale.ControlURL = "https:///path"; },
       "tailscale.control_url must be an HTTP or HTTPS URL"},
      {"control url bad port", [](Config& c) { Tailscale(c); c.Tailscale.ControlURL = "https://x.example:ab"; },
       "tailscale.control_url must be an HTTP or HTTPS URL"},
      {"control url credentials", [](Config& c) { Tailscale(c); c.Tailscale.ControlURL = "https://u:p@x.example"; },
       "tailscale.control_url must not contain credentials, query, or fragment"},
      {"control url query", [](Config& c) { Tailscale(c); c.Tailscale.ControlURL = "https://x.example/?a=1"; },
       "tailscale.control_url must not contain credentials, query, or fragment"},
      {"control url fragment", [](Config& c) { Tailscale(c); c.Tailscale.ControlURL = "HTTPS://x.example#f"; },
       "tailscale.control_url must not contain credentials, query, or fragment"},
      {"control url path", [](Config& c) { Tailscale(c); c.Tailscale.ControlURL = " HTTP://[::1]:8080/hs "; }, ""},
      {"auth key file", [](Config& c) { Tailscale(c); c.Tailscale.AuthKeyFile = ""; }, "tailscale.auth_key_file is required"},
      {"auth key file control", [](Config& c) { Tailscale(c); c.Tailscale.AuthKeyFile = "/k\n"; },
       "tailscale.auth_key_file must not contain control characters"},
      {"state dir", [](Config& c) { Tailscale(c); c.Tailscale.StateDir = " "; }, "tailscale.state_dir is required"},
      {"state dir control", [](Config& c) { Tailscale(c); c.Tailscale.StateDir = "/var/ts\n"; },
       "tailscale.state_dir must not contain control characters"},
      {"exit node lan access", [](Config& c) { Tailscale(c); c.Tailscale.ExitNodeAllowLANAccess = true; },
       "tailscale.exit_node_allow_lan_access requires tailscale.exit_node"},
      {"exit node token", [](Config& c) { Tailscale(c); c.Tailscale.ExitNode = "a,b"; },
       "tailscale.exit_node must not contain whitespace, commas, or control characters"},
      {"allowed with all", [](Config& c) {
         // The list and the switch below are each about device access, which is not judged until
         // Tailscale is on.
         Tailscale(c);
         // On its own this leads to the message about a missing device_policy.file, as a later row
         // shows.
         c.Tailscale.AllowAllDevices = true;
         // The conflict between list and switch is reported before the missing policy file,
         // although this row has both faults.
         c.Tailscale.AllowedDevices = TextList{"d1"};
       }, "tailscale.allowed_devices must be empty when tailscale.allow_all_devices is true"},
      {"magic suffix dot", [](Config& c) { Tailscale(c); c.Tailscale.MagicDNSSuffixes = TextList{"ts.net", ".corp"}; },
       "tailscale.magic_dns_suffixes entry \".corp\" must be a domain suffix without wildcard"},
      {"magic suffix star", [](Config& c) { Tailscale(c); c.Tailscale.MagicDNSSuffixes = TextList{"*.corp"}; },
       "tailscale.magic_dns_suffixes entry \"*.corp\" must be a domain suffix without wildcard"},
      {"magic suffix single label", [](Config& c) { Tailscale(c); c.Tailscale.MagicDNSSuffixes = TextList{"corp", "a.b"}; }, ""},
      {"peer canonical", [](Config& c) { Tailscale(c); c.Tailscale.PeerCIDRs = TextList{"192.168.1.5/24"}; },
       "tailscale.peer_cidrs entry \"192.168.1.5/24\" must be a canonical IP CIDR"},
      {"peer uncanonical ipv6", [](Config& c) { Tailscale(c); c.Tailscale.PeerCIDRs = TextList{"FD00::/64"}; },
       "tailscale.peer_cidrs entry \"FD00::/64\" must be a canonical IP CIDR"},
      {"peer unicast", [](Config& c) { Tailscale(c); c.Tailscale.PeerCIDRs = TextList{"224.0.0.0/4"}; },
       "tailscale.peer_cidrs entry \"224.0.0.0/4\" must be a unicast network"},
      {"peer broad tailnet v4", [](Config& c) { Tailscale(c); c.Tailscale.PeerCIDRs = TextList{"100.100.0.0/16"}; },
       "tailscale.peer_cidrs entry \"100.100.0.0/16\" must identify one exact Tailscale peer (/32 for IPv4 or /128 "
       "for IPv6); broad Tailnet address-space capture is not allowed"},
      {"peer broad tailnet v6", [](Config& c) { Tailscale(c); c.Tailscale.PeerCIDRs = TextList{"fd7a:115c:a1e0::/64"}; },
       "tailscale.peer_cidrs entry \"fd7a:115c:a1e0::/64\" must identify one exact Tailscale peer (/32 for IPv4 or "
       "/128 for IPv6); broad Tailnet address-space capture is not allowed"},
      {"peer exact and public", [](Config& c) {
         // The addresses below must pass as peers, which they would do trivially with Tailscale
         // off.
         Tailscale(c);
         c.Tailscale.PeerCIDRs = TextList{"100.64.0.1/32", "fd7a:115c:a1e0::1/128", "10.0.0.0/8", " 8.8.8.0/24 "};
       }, ""},
      {"peer overlaps lan", [](Config& c) { Tailscale(c); c.Tailscale.PeerCIDRs = TextList{"192.168.0.0/16"}; },
       "tailscale.peer_cidrs entry \"192.168.0.0/16\" overlaps the Nimbrel LAN 192.168.50.0/24"},
      {"peer duplicate", [](Config& c) { Tailscale(c); c.Tailscale.PeerCIDRs = TextList{"10.0.0.0/8", "10.0.0.0/8"}; },
       "tailscale.peer_cidrs contains duplicate CIDR \"10.0.0.0/8\""},
      {"subnet private", [](Config& c) {
         // Subnet routes are a separate list from peers and have a stricter rule, private or ULA
         // networks, which this row exercises.
         Tailscale(c);
         // Routes without this switch are an error of their own, so it is set to leave the network
         // as the single fault.
         c.Tailscale.AcceptRoutes = true;
         // A canonical, unicast network, so form is not the problem; it fails because it is
         // public.
         c.Tailscale.SubnetRoutes = TextList{"8.8.8.0/24"};
       }, "tailscale.subnet_routes entry \"8.8.8.0/24\" must be a private IPv4/ULA subnet"},
      {"subnet overlaps lan", [](Config& c) {
         Tailscale(c);
         // Meets the rule that routes need accept_routes, so that the overlap is the one thing
         // left to report.
         c.Tailscale.AcceptRoutes = true;
         c.Tailscale.SubnetRoutes = TextList{"192.168.51.0/24", "192.168.50.0/25"};
       }, "tailscale.subnet_routes entry \"192.168.50.0/25\" overlaps the Nimbrel LAN 192.168.50.0/24"},
      {"subnet ula passes", [](Config& c) {
         // The accepting counterpart of the two rows above.
         Tailscale(c);
         // Dropping this line would turn the row into the accept_routes error that the next row
         // expects.
         c.Tailscale.AcceptRoutes = true;
         // One private IPv4 network beside the LAN and one ULA network: both families pass in the
         // same list.
         c.Tailscale.SubnetRoutes = TextList{"192.168.51.0/24", "fd00:1::/64"};
       }, ""},
      {"subnet needs accept routes", [](Config& c) { Tailscale(c); c.Tailscale.SubnetRoutes = TextList{"10.1.0.0/16"}; },
       "tailscale.subnet_routes requires tailscale.accept_routes: true"},
      {"device access without policy", [](Config& c) { Tailscale(c); c.Tailscale.AllowAllDevices = true; },
       "tailscale device access requires device_policy.file"},

      {"anchor", [](Config& c) { c.PF.AnchorName = ""; }, "pf.anchor_name is required"},
      {"anchor control", [](Config& c) { c.PF.AnchorName = "com.apple/x\n"; }, "pf.anchor_name must not contain control characters"},
      {"redirect range", [](Config& c) { c.PF.RedirectTCPTo = -1; }, "pf.redirect_tcp_to must be between 0 and 65535"},
      {"redirect unsupported", [](Config& c) { c.PF.RedirectTCPTo = 80; },
       "pf.redirect_tcp_to is not supported on macOS; use transparent.mode: \"tun\""},
      {"tun ipv6 value", [](Config& c) { c.Transparent.TUNIPv6 = ""; }, "transparent.tun_ipv6 must be off, auto, or always"},
      {"tun ipv6 needs tun", [](Config& c) {
         // "auto" is a permitted value, so the complaint must come from the mode it is combined
         // with.
         c.Transparent.TUNIPv6 = "auto";
         // An unknown mode is an error too, but the expected message is about tun_ipv6. This fixes
         // that the IPv6 rule runs before the check on the mode's own value.
         c.Transparent.Mode = "bogus";
       }, "transparent.tun_ipv6 auto requires transparent.mode: \"tun\""},
      {"broker binary", [](Config& c) {
         // TUN mode is a precondition of the IPv6 setting below; without it the row would stop at
         // that earlier rule.
         Tun(c);
         // Turns IPv6 takeover on, which is what makes the broker binary mandatory. The "auto"
         // value is covered by the MTU row.
         c.Transparent.TUNIPv6 = "always";
         // Blank counts as missing here, and the message differs from the one for a control
         // character in the next row.
         c.Transparent.IPv6PacketBrokerBinary = "";
       }, "transparent.ipv6_packet_broker_binary is required when downstream IPv6 takeover is enabled"},
      {"broker binary control", [](Config& c) {
         // Same setup as the row before, so that the two differ in the binary alone.
         Tun(c);
         // Needed for the broker fields to be read in earnest, as they belong to IPv6 takeover.
         c.Transparent.TUNIPv6 = "always";
         // The tab would separate a second word from the program name. It counts as a control
         // character, so the value is refused and not split.
         c.Transparent.IPv6PacketBrokerBinary = "nimbrel-network\t-x";
       }, "transparent.ipv6_packet_broker_binary must not contain control characters"},
      {"mtu", [](Config& c) {
         // Again clears the way past the rule that IPv6 takeover needs tun mode.
         Tun(c);
         // The same MTU passes in the next row, where takeover is off, so this setting is what
         // brings the range check into play.
         c.Transparent.TUNIPv6 = "auto";
         // One below the lower bound of 1280, which is also the smallest link MTU that IPv6
         // permits.
         c.Transparent.IPv6PacketMTU = 1279;
       }, "transparent.ipv6_packet_mtu must be between 1280 and 9000"},
      {"mtu ignored when off", [](Config& c) { c.Transparent.IPv6PacketMTU = 1279; }, ""},
      {"tun device", [](Config& c) { Tun(c); c.Transparent.TUNDevice = "tun0"; }, "transparent.tun_device must start with utun on macOS"},
      {"tun device control", [](Config& c) { Tun(c); c.Transparent.TUNDevice = "utun1\n"; },
       "transparent.tun_device must not contain control characters"},
      {"tun device bare", [](Config& c) { Tun(c); c.Transparent.TUNDevice = "utun"; }, ""},
      {"tun device with more", [](Config& c) { Tun(c); c.Transparent.TUNDevice = "utun9: {}"; },
       "transparent.tun_device must be an interface name of at most 15 letters, digits, \".\", \"-\" or \"_\""},
      {"tun stack", [](Config& c) { Tun(c); c.Transparent.TUNStack = "lwip"; }, "transparent.tun_stack must be system, gvisor, or mixed"},
      {"transparent mode", [](Config& c) { c.Transparent.Mode = "redir"; }, "transparent.mode must be off or tun"},
      {"same lan ipv6", [](Config& c) {
         // same_lan needs tun mode, so this leaves the IPv6 readiness flag as the open question.
         Tun(c);
         // In this mode the LAN is shared with other routers, and the readiness flag is asked for
         // with wording specific to the mode.
         c.Gateway.Mode = "same_lan";
         // DHCP is on by default, which same_lan refuses. Switching it off keeps the row down to a
         // single fault.
         c.DHCP.Enabled = false;
         // The readiness flag is left at its default on purpose; that it is not set is the error
         // expected here.
         c.Transparent.TUNIPv6 = "auto";
       }, "transparent.tun_ipv6 in gateway.mode same_lan requires transparent.ipv6_shared_l2_ready: true after selected "
          "clients use the Nimbrel ULA, link-local default gateway, and DNS without a competing IPv6 default route"},
      {"same wifi ipv6", [](Config& c) {
         // Same requirement as in the row above but for the other shared mode, with its own
         // message text.
         Tun(c);
         // DHCP is left at its default of on, since this mode requires it, in contrast to
         // same_lan.
         c.Gateway.Mode = "same_wifi_dhcp";
         // Takeover without the readiness flag is the single fault of this row.
         c.Transparent.TUNIPv6 = "auto";
       }, "transparent.tun_ipv6 in gateway.mode same_wifi_dhcp requires transparent.ipv6_shared_l2_ready: true after "
          "competing IPv6 RA/default routes have been removed from the shared LAN"},
      {"system proxy", [](Config& c) { c.LocalSystemProxy.Enabled = true; },
       "local_system_proxy.enabled requires transparent.mode: \"tun\""},
      {"same lan needs tun", [](Config& c) { c.Gateway.Mode = "same_lan"; }, "gateway.mode same_lan requires transparent.mode: \"tun\""},
      {"same lan needs dhcp off", [](Config& c) { c.Gateway.Mode = "same_lan"; Tun(c); },
       "gateway.mode same_lan requires dhcp.enabled: false"},
      {"same wifi needs dhcp on", [](Config& c) {
         // The DHCP rule of this mode is the reverse of the one for same_lan.
         c.Gateway.Mode = "same_wifi_dhcp";
         // Keeps a missing tun mode from being a possible cause, so the row speaks for the DHCP
         // rule alone.
         Tun(c);
         // Needed because the default is on, with which the mode is satisfied.
         c.DHCP.Enabled = false;
       }, "gateway.mode same_wifi_dhcp requires dhcp.enabled: true"},

      {"proxy off ignores", [](Config& c) { c.UpstreamProxy.Name = "nimbrel-egress"; }, ""},
      {"proxy name", [](Config& c) { Proxy(c); c.UpstreamProxy.Name = " "; },
       "upstream_proxy.name is required when upstream_proxy.enabled is true"},
      {"proxy reserved", [](Config& c) { Proxy(c); c.UpstreamProxy.Name = " nimbrel-egress"; },
       "upstream_proxy.name must differ from reserved Nimbrel proxy groups"},
      {"proxy reserved mac", [](Config& c) { Proxy(c); c.UpstreamProxy.Name = "nimbrel/mac-global"; },
       "upstream_proxy.name must differ from reserved Nimbrel proxy groups"},
      {"proxy token", [](Config& c) { Proxy(c); c.UpstreamProxy.Name = "my proxy"; },
       "upstream_proxy.name must not contain whitespace, commas, or control characters"},
      {"proxy type", [](Config& c) { Proxy(c); c.UpstreamProxy.Type = "https"; }, "upstream_proxy.type must be http or socks5"},
      {"proxy server", [](Config& c) { Proxy(c); c.UpstreamProxy.Server = ""; },
       "upstream_proxy.server is required when upstream_proxy.enabled is true"},
      {"proxy server control", [](Config& c) { Proxy(c); c.UpstreamProxy.Server = "h\tx"; },
       "upstream_proxy.server must not contain control characters"},
      {"proxy server not utf-8", [](Config& c) { Proxy(c); c.UpstreamProxy.Server = "proxy\xc0.lan"; },
       "upstream_proxy.server must be valid UTF-8"},
      {"proxy port", [](Config& c) { Proxy(c); c.UpstreamProxy.Port = 0; }, "upstream_proxy.port must be between 1 and 65535"},
      {"proxy match domain", [](Config& c) { Proxy(c); c.UpstreamProxy.MatchDomain = "https://x"; },
       "upstream_proxy.match_domain must be a domain without scheme, path, whitespace, or comma"},
      {"proxy credentials", [](Config& c) { Proxy(c); c.UpstreamProxy.Password = "p\n"; },
       "upstream_proxy credentials must not contain control characters"},
      {"proxy credentials not utf-8", [](Config& c) { Proxy(c); c.UpstreamProxy.Username = "\xfe"; },
       "upstream_proxy credentials must be valid UTF-8"},
      {"proxy socks5", [](Config& c) {
         // The row must pass with the proxy enabled; disabled, its values would not be judged.
         Proxy(c);
         // The second of the two accepted types; "https" is refused in a row above.
         c.UpstreamProxy.Type = "socks5";
         // The value is "quoted\" with both quotes and the backslash included. Such characters are
         // legal in credentials, where control characters and broken UTF-8 are not.
         c.UpstreamProxy.Password = "\"quoted\\\"";
       }, ""},

      {"runtime dir", [](Config& c) { c.Runtime.Dir = ""; }, "runtime.dir is required"},
      {"runtime dir control", [](Config& c) { c.Runtime.Dir = "/var/run/x\nport=0"; },
       "runtime.dir must not contain control characters"},
  };
}

// Runs the table through Validate. EXPECT rather than ASSERT lets the loop go on after a failing
// row, so one run shows every row that broke.
TEST(Validate, OneRowPerMessage) {
  for (const Row& row : Rows()) {
    // Built anew for each row, so that an edit cannot leak into the next one.
    Config c = Default();
    row.change(c);
    // Validate hands back one error, so a row with two faults sees the message of the check that
    // runs first.
    base::Status st = Validate(c);
    if (row.message.empty()) {
      // The streamed part is evaluated only if the expectation fails, so error() is not asked for
      // on a status that is ok.
      EXPECT_TRUE(st.ok()) << row.name << ": " << st.error().Message();
    } else {
      // Compares the full text, including any quoted entry or LAN network the validator puts into
      // it.
      EXPECT_EQ(st.error().Message(), row.message) << row.name;
    }
  }
}

// Uses one config for both settings of the flag, so a differing result can come from nothing but
// the flag.
TEST(Validate, WithoutDevicePolicyFlag) {
  Config c = Default();
  // Baseline: the defaults pass without device checks, so later results trace back to the fields
  // set below.
  EXPECT_TRUE(validateConfig(c, false).ok());
  // Device checks belong to the flag: protected addresses and Tailscale device access pass without it.
  c.DevicePolicy.ProtectedIPv4 = TextList{"192.168.50.9"};
  // Device access is judged within the Tailscale section, so that section has to be on for the
  // next field to matter.
  c.Tailscale.Enabled = true;
  // With no policy file set, this is a second device fault besides the protected address; the
  // table covers the message of each.
  c.Tailscale.AllowAllDevices = true;
  // Both faults must be let through here, so a device check that forgot to look at the flag would
  // show up.
  EXPECT_TRUE(validateConfig(c, false).ok());
  // The same config fails once the flag is true. One of the two faults is enough for that, so this
  // line does not tell them apart.
  EXPECT_FALSE(validateConfig(c, true).ok());
}

// Calls the predicates directly with values that are awkward to reach through a whole config,
// where an earlier check might answer first.
TEST(Validate, SingleValueChecks) {
  EXPECT_TRUE(validRuleToken("dev-1"));
  // The last value ends in a no-break space, two bytes in UTF-8. It is refused like a plain blank,
  // so whitespace is not limited to ASCII.
  for (std::string bad : {"", " a", "a ", "a,b", "a b", "a\tb", "a\x01", "a\xc2\xa0"}) {
    EXPECT_FALSE(validRuleToken(bad)) << bad;
  }
  EXPECT_TRUE(validDomainRule("example.com"));
  // A domain rule is a bare name: the slash here and the port on the next line both disqualify it.
  EXPECT_FALSE(validDomainRule("example.com/x"));
  EXPECT_FALSE(validDomainRule("example.com:80"));
  EXPECT_TRUE(validDNSLabel("a-1"));
  // "Mac" fails because a label here must be lowercase. The dhcp.domain check is looser, as the
  // table accepts "Home-1.Example.".
  for (std::string bad : {"", "-a", "a-", "Mac", "a_b"}) EXPECT_FALSE(validDNSLabel(bad)) << bad;
  EXPECT_TRUE(validInterfaceName("en0"));
  // Each value is a good name plus one offending character, apart from the empty one. "\xc3\xa9n0"
  // starts with an accented letter, so letters means ASCII letters.
  for (std::string bad : {"", "en0 ", "en0,x", "en0#", "en0/1", "en0:1", "\"en0\"", "\xc3\xa9n0", "en0\u3000"}) {
    EXPECT_FALSE(validInterfaceName(bad)) << bad;
  }
  // An IPv4 address in its IPv6-mapped form counts as IPv4, whereas plain IPv6 such as fe80::1 is
  // refused in the table.
  EXPECT_TRUE(isIPv4Address("::ffff:192.168.50.1"));
  // The leading zero in "050" is refused; some parsers read such a number as octal, which would
  // make it 40.
  EXPECT_FALSE(isIPv4Address("192.168.050.1"));
}

// Gives each loader test its own directory on disk, so files are read through the real loaders and
// cannot collide with those of another test.
class Loaders : public testing::Test {
 protected:
  // Joins the process id and the test name into the path, so parallel runs stay apart. Removing
  // the directory first matters because a process id can come round again after a run that crashed
  // before cleaning up, and the tests rely on some files being absent.
  void SetUp() override {
    dir_ = testing::TempDir() + "config_load_" + std::to_string(::getpid()) + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Takes the files with it even when an ASSERT ended the test early, since the framework still
  // calls this after a fatal failure.
  void TearDown() override { fs::remove_all(dir_); }
  // Returns the path so the call can be nested in a loader call. The default name means a second
  // call replaces the first config, which the tests use to go through several texts.
  std::string Write(const std::string& text, const std::string& name = "config.yaml") {
    std::string p = dir_ + "/" + name;
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the path is returned. Binary mode keeps the bytes as given, which the
    // digest test depends on.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Has no trailing slash; callers add one before a file name.
  std::string dir_;
};

// Feeds the same files to loaders of differing strictness. LoadEditable and LoadRecovery accept a
// bad DNS port, LoadRuntime and Load do not, and the device policy rule then separates those last
// two.
TEST_F(Loaders, FourStrengths) {
  // Port 0 parses as a number but is outside 1 to 65535, so a loader that fails here does so in
  // validation, not in parsing.
  std::string p = Write("dns:\n  port: 0\n");
  EXPECT_TRUE(LoadEditable(p).ok());
  EXPECT_TRUE(LoadRecovery(p).ok());
  EXPECT_EQ(LoadRuntime(p).error().Message(), "dns.port must be between 1 and 65535");
  EXPECT_EQ(Load(p).error().Message(), "dns.port must be between 1 and 65535");

  // Recovery is lenient but not blind: it still insists on a runtime directory, and a blank counts
  // as none.
  p = Write("runtime:\n  dir: \" \"\n");
  EXPECT_EQ(LoadRecovery(p).error().Message(), "runtime.dir is required");
  // The second value that recovery cannot do without; here it is empty rather than blank.
  p = Write("mihomo:\n  config: \"\"\n");
  EXPECT_EQ(LoadRecovery(p).error().Message(), "mihomo.config is required");

  // The device policy flag separates LoadRuntime from Load.
  p = Write("device_policy:\n  protected_ipv4: 192.168.50.9\n");
  // Matches validateConfig with its flag off, where a protected address without a policy file
  // passes.
  EXPECT_TRUE(LoadRuntime(p).ok());
  EXPECT_EQ(Load(p).error().Message(), "device_policy.protected_ipv4 requires device_policy.file");

  // Another value the full validation refuses, used to show that recovery overlooks more than the
  // port.
  p = Write("gateway:\n  mode: bogus\n");
  EXPECT_TRUE(LoadRecovery(p).ok());
  // A round trip: defaults are rendered to text, written out and loaded under the strictest rules,
  // so Render has to produce something Load accepts.
  auto ok = Load(Write(Render(Default())));
  // Must be an ASSERT, as the next line dereferences the result and may not run without a value.
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // The state directory comes back below the directory of the config file, so its location follows
  // the file and not the working directory of the process.
  EXPECT_EQ(ok->Tailscale.StateDir, dir_ + "/data/tailscale");

  // Read errors pass through unchanged, without a prefix of the loaders.
  EXPECT_EQ(Load(dir_ + "/none.yaml").error().Message(), "open " + dir_ + "/none.yaml: no such file or directory");
}

// Follows one config through managed mode, a missing profile and a readable one; the steps build
// on each other, so their order matters.
TEST_F(Loaders, ProfileDigest) {
  Config c = Default();
  // The file does not exist yet. That is what gives the managed case below its force and supplies
  // the error in the step after it.
  c.Mihomo.Profile = dir_ + "/profile.yaml";
  EXPECT_EQ(*MihomoProfileDigest(c), "");  // managed: never read
  // Now the profile counts, and the same path that was ignored a moment ago has to be opened.
  c.Mihomo.ProfileMode = "imported";
  auto missing = MihomoProfileDigest(c);
  // Stops here if a digest came back, since the next line asks for the error.
  ASSERT_FALSE(missing.ok());
  // The cause must survive as a "not exist" error, so a caller can tell an absent profile from one
  // that could not be read.
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  // Creates the file at the path already stored in the config. No line break is written, as one
  // more byte would change the digest.
  Write("abc", "profile.yaml");
  // This is the published SHA-256 test value for the three bytes "abc", in lowercase hex, the same
  // form the digest fields of the config demand.
  EXPECT_EQ(*MihomoProfileDigest(c), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace nimbrel::config
