/*
 * Runs the reconciliation of dnsmasq's lease file against real files in a fresh temporary folder
 * per fixture test, so modes, inodes and left-over temporaries can be checked as well as bytes. A
 * test writes a starting file with WriteFileAtomic, calls ReconcilePolicyLeases with a list of
 * reservations, then reads the file back. The starting mode differs from the 0640 a rewrite leaves
 * wherever a test needs to tell a rewrite from an untouched file. The atomic writer and
 * canonicalMAC also get direct tests at the end.
 */
#include "internal/dhcp/leases.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/config/hostile_values_test_util.h"
#include "testing/fsjournal/fs_journal.h"

namespace nimbrel::dhcp {
namespace {

using namespace std::string_literals;

class LeasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/leases-test-XXXXXX";
    // mkdtemp fills in the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/dnsmasq.leases";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Finds temporaries by name prefix. The journal test expects the same prefix in its fsync and
  // rename lines; if the writer's naming changes, this must change with it, or the list is empty
  // whatever is left behind.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::string n = e.path().filename();
      if (n.starts_with(".dnsmasq.leases-")) out.push_back(n);
    }
    return out;
  }
  std::string dir_, path_;
};

const std::vector<device::Reservation> kReserved = {
    {"tv", "aa:bb:cc:dd:ee:ff", "192.168.50.20", "gateway"},
    {"pc", "00:11:22:33:44:55", "192.168.50.21", "gateway"},
};

// The rewrite sets the mode on its open temporary (a chmod by path would follow a link swapped in for
// it) and syncs it before the rename makes it the lease file.
TEST_F(LeasesTest, RewriteSyncsBeforeRenameAndNeverChmodsByPath) {
  // The upper-case address is tv's, and .150 is not its reserved .20, so the line must go and a
  // rewrite is certain to happen.
  ASSERT_TRUE(base::WriteFileAtomic(path_, "1700000000 AA:BB:CC:DD:EE:FF 192.168.50.150 tv *\n", 0640).ok());
  const std::string victim = dir_ + "/victim";
  ASSERT_TRUE(base::WriteFileAtomic(victim, "x", 0600).ok());
  std::vector<std::string> calls;
  {
    fsjournal::FileCallJournal journal(dir_);
    journal.PlantLinkOnChmod(victim);
    ASSERT_TRUE(ReconcilePolicyLeases(path_, kReserved).ok());
    calls = journal.Lines();
  }
  // An exact count, so a journaled chmod or a second rename fails here and not just a wrong order
  // of the two expected calls.
  ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);
  EXPECT_TRUE(calls[0].starts_with("fsync DIR/.dnsmasq.leases-")) << calls[0];
  EXPECT_TRUE(calls[1].starts_with("rename DIR/.dnsmasq.leases-") && calls[1].ends_with(" DIR/dnsmasq.leases"))
      << calls[1];
  struct stat st {};
  // lstat does not follow links, so a link left at the lease path would show as one and fail
  // S_ISREG.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The victim began at 0600 and the lease file gets 0640, so a mode applied through a link would
  // be visible here.
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LeasesTest, DropsOnlyLeasesThatContradictAReservation) {
  struct Case {
    const char* name;
    const char* before;
    // A null pointer means the file must not be rewritten at all; an empty string means it is
    // rewritten to nothing.
    const char* after;
  };
  // In the swap case tv holds .21 and pc holds .20, so each lease contradicts its device's own
  // reservation and both go, while .22 is reserved for nobody and stays. In the last case .200 and
  // .2 share text with .20 but are other addresses, so whole addresses have to be compared.
  const Case cases[] = {
      {"stale lease of a reserved device",
       "1700000000 AA:BB:CC:DD:EE:FF 192.168.50.150 tv *\n1700000000 02:00:00:00:00:09 192.168.50.160 x *\n",
       "1700000000 02:00:00:00:00:09 192.168.50.160 x *\n"},
      {"hyphen notation matches too", "1700000000 aa-bb-cc-dd-ee-ff 192.168.50.150 tv *\n", ""},
      {"dot notation matches too", "1 0011.2233.4455 192.168.50.99 pc *\nkeep me\n", "keep me\n"},
      {"odd lines are kept in order",
       "# comment\n\nshort line\n1 not-a-mac 192.168.50.150 x *\n1 aa:bb:cc:dd:ee:ff 192.168.50.151 tv *\n",
       "# comment\n\nshort line\n1 not-a-mac 192.168.50.150 x *\n"},
      {"no final newline gains one", "1 aa:bb:cc:dd:ee:ff 10.0.0.1 tv *\n1 02:00:00:00:00:09 192.168.50.160 x *",
       "1 02:00:00:00:00:09 192.168.50.160 x *\n"},
      // The owner of a reservation wins its address: dnsmasq would not hand it out while another
      // device's lease holds it.
      {"another device on a reserved address",
       "1 02:00:00:00:00:09 192.168.50.20 phone *\n1 aa:bb:cc:dd:ee:ff 192.168.50.20 tv *\n",
       "1 aa:bb:cc:dd:ee:ff 192.168.50.20 tv *\n"},
      {"both leases of a swap go",
       "1 aa:bb:cc:dd:ee:ff 192.168.50.21 tv *\n1 00:11:22:33:44:55 192.168.50.20 pc *\n1 02:00:00:00:00:09 192.168.50.22 x *\n",
       "1 02:00:00:00:00:09 192.168.50.22 x *\n"},
      {"a holder without a hardware address still holds it",
       "1 00-00-00 192.168.50.21 x 01:02:03\n1 02:00:00:00:00:09 192.168.50.210 x *\n",
       "1 02:00:00:00:00:09 192.168.50.210 x *\n"},
      {"an address only like a reserved one stays",
       "1 02:00:00:00:00:09 192.168.50.200 x *\n1 02:00:00:00:00:0a 192.168.50.2 y *\n1 duid 00:01:00:01\n",
       nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(path_, c.before, 0644).ok());
    ASSERT_TRUE(ReconcilePolicyLeases(path_, kReserved).ok()) << c.name;
    EXPECT_EQ(*base::ReadFile(path_), c.after ? c.after : c.before) << c.name;
    struct stat st {};
    ::stat(path_.c_str(), &st);
    // The file starts at 0644 and a rewrite leaves 0640, so the mode tells whether a rewrite took
    // place even where the bytes alone would not.
    EXPECT_EQ(st.st_mode & 0777, c.after ? 0640u : 0644u) << c.name;
    EXPECT_TRUE(Leftovers().empty());
  }
}

// The rewrite only ever leaves lines out: whatever a reservation or a lease line holds, every line
// written is one of the file's own, byte for byte and in its order.
TEST_F(LeasesTest, HostileReservationsAndLinesOnlyEverDropWholeLines) {
  // The s suffix makes this a std::string with its full length; as a plain C string it would end
  // at the embedded zero byte in the fourth line.
  const std::string text =
      "1 aa:bb:cc:dd:ee:ff 192.168.50.150 tv *\n1 02:00:00:00:00:09 192.168.50.20 x\r *\n"
      "1 02:00:00:00:00:0a 192.168.50.21 \xff\xfe *\n1 00:11:22:33:44:55 192.168.50.21\x00 pc *\n"
      "1 02:00:00:00:00:0b 192.168.50.22\xe3\x80\x80 y *\n"s;
  std::vector<std::string> lines;
  // Without its final newline the text splits into exactly its five lines, with no empty piece at
  // the end.
  const std::string body = text.substr(0, text.size() - 1);
  for (auto l : base::Split(body, '\n')) lines.emplace_back(l);
  auto check = [&](const std::vector<device::Reservation>& rs, const std::string& label) {
    ASSERT_TRUE(base::WriteFileAtomic(path_, text, 0640).ok());
    ASSERT_TRUE(ReconcilePolicyLeases(path_, rs).ok()) << label;
    std::string out = *base::ReadFile(path_);
    // A cursor that moves only forward through the original lines. If lines two and four survive,
    // it stops at index 1, steps to 2, skips to 3 and ends at 4. An altered, repeated or reordered
    // line finds no match and runs it to the end.
    size_t next = 0;
    for (auto l : base::Split(out, '\n')) {
      if (l.empty()) continue;
      while (next < lines.size() && lines[next] != l) ++next;
      EXPECT_LT(next, lines.size()) << label << ": a line not of the file: " << base::Quote(l);
      ++next;
    }
  };
  // The second argument is a well-formed lease line that the file does not contain, so if a
  // reservation's text ever reached the output, the walk in check would fail on it.
  for (const auto& h : config::testing::HostileVariants("aa:bb:cc:dd:ee:ff", "1 02:00:00:00:00:66 192.168.50.66 x *")) {
    check({{"tv", h.value, "192.168.50.20", ""}}, "mac " + h.label);
  }
  for (const auto& h : config::testing::HostileVariants("192.168.50.21", "1 02:00:00:00:00:66 192.168.50.66 x *")) {
    check({{"tv", "aa:bb:cc:dd:ee:ff", h.value, ""}}, "ipv4 " + h.label);
  }
}

TEST_F(LeasesTest, NothingToRemoveLeavesTheFileUntouched) {
  // tv sits on its own reserved address and the other device on an unreserved one, so no line
  // contradicts a reservation.
  std::string text = "1 aa:bb:cc:dd:ee:ff 192.168.50.20 tv *\n1 02:00:00:00:00:09 192.168.50.160 x *\n";
  ASSERT_TRUE(base::WriteFileAtomic(path_, text, 0600).ok());
  struct stat before {}, after {};
  ::stat(path_.c_str(), &before);
  ASSERT_TRUE(ReconcilePolicyLeases(path_, kReserved).ok());
  ::stat(path_.c_str(), &after);
  EXPECT_EQ(*base::ReadFile(path_), text);
  // Replacing the file by rename would bring in another inode, and writing it in place would move
  // the modification time.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(LeasesTest, NoReservationsOrNoFileReadsNothing) {
  EXPECT_TRUE(ReconcilePolicyLeases(path_, kReserved).ok());  // missing file
  EXPECT_FALSE(base::FileExists(path_));
  ::mkdir(path_.c_str(), 0755);  // unreadable as a file: only noticed when there is work to do
  // With no reservations the call succeeds although the path is a folder, which shows the file is
  // not read. The next call has a reservation to apply, must read, and fails.
  EXPECT_TRUE(ReconcilePolicyLeases(path_, {}).ok());
  EXPECT_FALSE(ReconcilePolicyLeases(path_, kReserved).ok());
}

TEST_F(LeasesTest, LaterReservationOfTheSameDeviceWins) {
  ASSERT_TRUE(base::WriteFileAtomic(path_, "1 aa:bb:cc:dd:ee:ff 192.168.50.30 tv *\n", 0644).ok());
  // Both entries name one device once the case is folded. The lease on .30 agrees with the second;
  // if the first won, the line would be dropped for not being .20.
  std::vector<device::Reservation> twice = {{"a", "AA:BB:CC:DD:EE:FF", "192.168.50.20", ""},
                                            {"b", "aa:bb:cc:dd:ee:ff", "192.168.50.30", ""}};
  ASSERT_TRUE(ReconcilePolicyLeases(path_, twice).ok());
  EXPECT_EQ(*base::ReadFile(path_), "1 aa:bb:cc:dd:ee:ff 192.168.50.30 tv *\n");
}

TEST_F(LeasesTest, FailedRenameLeavesTheOldFileAndNoTemporary) {
  // A regular file cannot be renamed over a folder, which makes the last step of the write fail.
  std::string target = dir_ + "/target";
  ::mkdir(target.c_str(), 0755);
  ASSERT_TRUE(base::WriteFileAtomic(target + "/x", "inside\n", 0644).ok());  // non-empty folder
  EXPECT_FALSE(writeLeaseFileAtomically(target, "new\n").ok());
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_EQ(*base::ReadFile(target + "/x"), "inside\n");
}

TEST(CanonicalMACTest, GoNotations) {
  EXPECT_EQ(canonicalMAC("AA:BB:CC:DD:EE:FF"), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(canonicalMAC("aa-bb-cc-dd-ee-ff"), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(canonicalMAC("aabb.ccdd.eeff"), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(canonicalMAC("02:00:5e:10:00:00:00:01"), "02:00:5e:10:00:00:00:01");
  // Separators must not be mixed or trail, digits must be hexadecimal, and the length must fit:
  // five and seven bytes are refused although six and eight are accepted.
  for (const char* bad : {"", "aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:fg", "aa:bb-cc:dd:ee:ff", "aabb.ccdd.eeff.", "*",
                          "aa:bb:cc:dd:ee:ff:00"}) {
    EXPECT_EQ(canonicalMAC(bad), "") << bad;
  }
}

}  // namespace
}  // namespace nimbrel::dhcp
