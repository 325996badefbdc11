/*
 * Runs the store against real temporary folders: atomic writes, the private folder tree, the
 * control token, UI preferences and operation records. A typical test plants files, links or
 * modes, calls the store, and then checks the disk as well as the returned value. Building a Store
 * touches nothing; folders appear with Ensure() or with the first call that has to write. The
 * umask belongs to the whole process, so tests that depend on modes set it for their scope. The
 * threaded tests cover separate stores racing on one folder as well as threads sharing one store.
 */
#include "internal/controlapi/store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/controlapi/store/store_test_util.h"

namespace nimbrel::controlapi {
namespace {

namespace fs = std::filesystem;
using testutil::ModeOf;
using testutil::Names;
using testutil::Put;
using testutil::ScopedUmask;
using testutil::Slurp;
using testutil::TempDir;

// Looks for the name prefix of the temporaries that an atomic write makes. It reads one folder
// without descending, so it has to be given the folder of the target itself. rfind() with position
// 0 is a prefix test.
bool NoTemporaries(const std::string& dir) {
  auto names = Names(dir);
  return std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.rfind(".nimbrel-", 0) == 0; });
}

TEST(WriteAtomic, CreatesFoldersAndTheExactModeWhateverTheUmask) {
  TempDir tmp;
  ScopedUmask umask(022);
  std::string target = tmp / "a/b/file.json";
  ASSERT_TRUE(writeAtomic(target, "one", 0600));
  EXPECT_EQ(Slurp(target), "one");
  EXPECT_EQ(ModeOf(target), 0600);
  // 0700 has no group or other bits, so the umask of 022 takes nothing away and both new folders
  // end up as 0700.
  EXPECT_EQ(ModeOf(tmp / "a"), 0700 & ~022);
  EXPECT_EQ(ModeOf(tmp / "a/b"), 0700 & ~022);

  // A mode wider than the umask allows is still set exactly, on the descriptor.
  ScopedUmask strict(077);
  // Under umask 077, creation alone would give 0640 & ~077 = 0600, so the 0640 below needs a
  // separate change of mode. The target exists by now, which makes this the replacing case too.
  ASSERT_TRUE(writeAtomic(target, "two", 0640));
  EXPECT_EQ(Slurp(target), "two");
  EXPECT_EQ(ModeOf(target), 0640);
  EXPECT_TRUE(NoTemporaries(tmp / "a/b"));

  // An existing folder keeps its mode.
  fs::create_directory(tmp / "open");
  ::chmod((tmp / "open").c_str(), 0755);
  ASSERT_TRUE(writeAtomic(tmp / "open/f", "x", 0600));
  EXPECT_EQ(ModeOf(tmp / "open"), 0755);
}

// A rename replaces the name in the folder, so the link itself gives way to a plain file. Opening
// the target for writing would have followed the link and overwritten the other file.
TEST(WriteAtomic, ReplacesALinkAtTheTargetInsteadOfWritingThroughIt) {
  TempDir tmp;
  Put(tmp / "victim", "precious");
  fs::create_symlink(tmp / "victim", tmp / "target");
  ASSERT_TRUE(writeAtomic(tmp / "target", "new", 0600));
  EXPECT_EQ(Slurp(tmp / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(tmp / "target"));
  EXPECT_EQ(Slurp(tmp / "target"), "new");
}

TEST(WriteAtomic, FailureKeepsTheTargetAndLeavesNoTemporary) {
  TempDir tmp;
  // The target is a folder that is not empty: the rename fails after the temporary was written.
  Put(tmp / "dir.json/inside", "kept");
  auto st = writeAtomic(tmp / "dir.json", "data", 0600);
  ASSERT_FALSE(st);
  // The word in the message shows that the write got as far as its last step, the point where a
  // temporary exists and has to be cleaned up.
  EXPECT_NE(st.error().Message().find("rename"), std::string::npos) << st.error().Message();
  EXPECT_EQ(Slurp(tmp / "dir.json/inside"), "kept");
  EXPECT_TRUE(NoTemporaries(tmp.path));

  // The parent is a file: nothing can be created at all.
  Put(tmp / "plain", "x");
  EXPECT_FALSE(writeAtomic(tmp / "plain/child", "data", 0600));
  EXPECT_EQ(Slurp(tmp / "plain"), "x");
}

TEST(Store, EnsureMakesPrivateFoldersAndKeepsExistingOnes) {
  TempDir tmp;
  // With umask 0 no bits are masked, so the 0700 seen below must be the mode that the store itself
  // asks for.
  ScopedUmask umask(0);
  // Neither "home" nor "Library" exists yet, so Ensure has to create the parents as well.
  Store store(tmp / "home/Library/Nimbrel");
  ASSERT_TRUE(store.Ensure());
  for (const char* sub : {"", "/sources", "/operations", "/exports"}) {
    EXPECT_EQ(ModeOf(store.Dir() + sub), 0700) << sub;
  }
  ::chmod((store.Dir() + "/exports").c_str(), 0750);
  // A repeated Ensure accepts the folder as it stands: the 0750 set by hand is not put back to
  // 0700.
  ASSERT_TRUE(store.Ensure());
  EXPECT_EQ(ModeOf(store.Dir() + "/exports"), 0750);

  Put(tmp / "file", "");
  EXPECT_FALSE(Store(tmp / "file/sub").Ensure());
}

// The first call creates the folder and the token, and later calls read the file. The 64 hex
// digits stand for 32 bytes, and the file holds them without a trailing newline, since its content
// equals the returned string.
TEST(Store, TokenIsCreatedOnceAsPrivateHex) {
  TempDir tmp;
  ScopedUmask umask(0);
  Store store(tmp / "store");
  auto token = store.Token();
  ASSERT_TRUE(token) << token.error().Message();
  ASSERT_EQ(token->size(), 64u);
  EXPECT_TRUE(std::all_of(token->begin(), token->end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  }));
  EXPECT_EQ(Slurp(store.TokenPath()), *token);
  EXPECT_EQ(ModeOf(store.TokenPath()), 0600);
  EXPECT_EQ(ModeOf(store.Dir()), 0700);
  EXPECT_EQ(store.Token().value(), *token);
  // Another folder must yield another token, so the value cannot be a constant or depend on the
  // machine alone.
  EXPECT_NE(Store(tmp / "other").Token().value(), *token);
  EXPECT_TRUE(NoTemporaries(store.Dir()));
}

// Nothing is trimmed: a newline or spaces around a token written by hand are part of the returned
// value.
TEST(Store, ExistingTokenIsReturnedByteForByte) {
  for (std::string_view content : {"abc\n", "  spaced  "}) {
    TempDir tmp;
    Put(tmp / "control-token", std::string(content));
    auto token = Store(tmp.path).Token();
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, content);
  }
}

// Whitespace is disregarded for this check alone: "  {}  " is refused, while "  spaced  " in the
// test above is accepted with its spaces.
TEST(Store, ATokenFileHoldingNoTokenIsRefused) {
  // Left as it is, an empty token refuses every client without a word, and "[]" lets in anyone who
  // tries it.
  for (std::string_view content : {"", "[]", "\n", "  {}  "}) {
    TempDir tmp;
    Put(tmp / "control-token", std::string(content));
    auto token = Store(tmp.path).Token();
    ASSERT_FALSE(token) << base::Quote(content);
    EXPECT_EQ(token.error().Message(), "control token " + (tmp / "control-token") +
                                           " holds no token; remove it and a new one is made at the next start");
    EXPECT_EQ(Slurp(tmp / "control-token"), content) << "the file is left for its owner to look at";
  }
}

// The folder and the token file must both belong to the service's user and be writable by nobody
// else. Who may read them does not matter here: 0755 with 0644 is accepted.
TEST(Store, ATokenOthersCouldHavePlantedIsRefused) {
  struct Case {
    const char* name;
    mode_t dirMode;
    mode_t fileMode;
    uid_t fileOwner;  // 0: the test's own user
    const char* refused;  // "folder", "token", or nullptr when accepted
  };
  // This only has to differ from the uid running the test; chown() does not need a matching
  // account.
  const uid_t other = 65534;
  // The sticky row is refused like the plain 0777 one: the bit stops others from deleting or
  // renaming files, but not from creating a token before the service does.
  const Case cases[] = {
      {"private folder and token", 0700, 0600, 0, nullptr},
      {"token readable by others", 0755, 0644, 0, nullptr},
      {"folder writable by all", 0777, 0600, 0, "folder"},
      {"folder writable by its group", 0770, 0600, 0, "folder"},
      {"sticky folder writable by all", 01777, 0600, 0, "folder"},
      {"token writable by its group", 0700, 0620, 0, "token"},
      {"token writable by all", 0700, 0666, 0, "token"},
      {"token of another user", 0700, 0600, other, "token"},
  };
  const uid_t self = ::geteuid();
  // Both refusals end in the same words and differ only in the path they name, so the tail is
  // built once.
  const std::string demand =
      " must be owned by the service's user (uid " + std::to_string(self) + ") and not writable by group or other";
  for (const Case& c : cases) {
    // Without root the foreign-owner row is passed over silently, so an ordinary run does not
    // cover it.
    if (c.fileOwner != 0 && self != 0) continue;  // only root can give a file away
    TempDir tmp;
    std::string dir = tmp / "store";
    std::string file = dir + "/control-token";
    Put(file, "a-token-someone-planted");
    ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
    if (c.fileOwner != 0) {
      ASSERT_EQ(::chown(file.c_str(), c.fileOwner, 0), 0);
    }
    // The folder's mode is set last, after the file inside it is in place. chmod() ignores the
    // umask, so both modes are exactly those of the row.
    ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
    auto token = Store(dir).Token();
    if (c.refused == nullptr) {
      ASSERT_TRUE(token) << c.name << ": " << token.error().Message();
      EXPECT_EQ(*token, "a-token-someone-planted");
      continue;
    }
    ASSERT_FALSE(token) << c.name;
    std::string expected = std::string_view(c.refused) == "folder" ? "store folder " + dir + demand
                                                                   : "control token " + file + demand;
    EXPECT_EQ(token.error().Message(), expected) << c.name;
  }
  // A folder of another user is refused even when nothing in it is planted yet, and nothing is made.
  if (self == 0) {
    TempDir tmp;
    std::string dir = tmp / "store";
    std::filesystem::create_directories(dir);
    // Root may write here whoever owns the folder, so no system call would fail by itself; the
    // refusal has to come from comparing the owner.
    ASSERT_EQ(::chown(dir.c_str(), other, 0), 0);
    auto token = Store(dir).Token();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().Message(), "store folder " + dir + demand);
    EXPECT_FALSE(base::FileExists(dir + "/control-token"));
  }
}

// The link is refused whether or not its target exists. Following the first would return a foreign
// file as the token, and creating through the dangling one would write a fresh token outside the
// store.
TEST(Store, TokenNeverFollowsALink) {
  struct Case {
    const char* name;
    bool victimExists;
  };
  for (Case c : {Case{"link to a readable file", true}, Case{"dangling link", false}}) {
    TempDir tmp;
    TempDir elsewhere;
    std::string victim = elsewhere / "victim";
    if (c.victimExists) Put(victim, "not a token");
    fs::create_directories(tmp / "store");
    fs::create_symlink(victim, tmp / "store/control-token");
    auto token = Store(tmp / "store").Token();
    ASSERT_FALSE(token) << c.name;
    // These words match the system's text for ELOOP, which open() gives when O_NOFOLLOW meets a
    // link.
    EXPECT_NE(token.error().Message().find("symbolic links"), std::string::npos) << token.error().Message();
    // For the dangling link this checks that nothing was created at the far end.
    EXPECT_EQ(fs::exists(victim), c.victimExists) << c.name;
    if (c.victimExists) {
      EXPECT_EQ(Slurp(victim), "not a token");
    }
  }
}

// The folder does not exist when the threads start, so they race to create both it and the token.
// One has to win, and the others must return the winner's token instead of their own. The outcome
// depends on timing, hence the repeated rounds.
TEST(Store, RacingStartsAgreeOnOneToken) {
  for (int round = 0; round < 20; ++round) {
    TempDir tmp;
    constexpr int kStarts = 8;
    // Sized before the threads start, so each one writes only its own slot and needs no lock; the
    // joins below come before the first read.
    std::vector<std::string> seen(kStarts);
    std::vector<std::thread> starts;
    // One Store per start, as two processes would have: the store lock does not serialise them.
    for (int i = 0; i < kStarts; ++i) {
      starts.emplace_back([&, i] {
        Store store(tmp / "store");
        auto t = store.Token();
        // An error is stored as text, so a failed start shows its reason in the comparison below.
        seen[i] = t ? *t : "error: " + t.error().Message();
      });
    }
    for (auto& t : starts) t.join();
    std::string onDisk = Slurp(tmp / "store/control-token");
    ASSERT_EQ(onDisk.size(), 64u);
    for (const auto& s : seen) EXPECT_EQ(s, onDisk);
  }
}

TEST(Store, UIPreferencesDefaultsAndStoredValues) {
  // Rows with an error leave `language` null. The loop handles the error first and moves on, so
  // the null is not compared.
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    const char* language;
    const char* error;
  };
  // A missing key falls back to "system", but a key that is present with an empty string is an
  // error: the default does not cover up a bad value.
  const Case cases[] = {
      {"missing file", nullptr, "system", nullptr},
      {"empty object", "{}", "system", nullptr},
      {"stored language", R"({"schema_version": 7, "language": "en"})", "en", nullptr},
      {"unknown keys ignored", R"({"language": "zh-Hans", "theme": "dark"})", "zh-Hans", nullptr},
      {"language outside the three", R"({"language": "fr"})", nullptr, "unsupported UI language \"fr\""},
      {"empty language", R"({"language": ""})", nullptr, "unsupported UI language \"\""},
      {"wrong kind", R"({"language": 3})", nullptr,
       "json: cannot unmarshal number into Go struct field UIPreferences.language of type string"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    if (c.file) Put(tmp / "preferences.json", c.file);
    auto prefs = Store(tmp.path).UIPreferences();
    if (c.error) {
      ASSERT_FALSE(prefs) << c.name;
      EXPECT_EQ(prefs.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(prefs) << c.name << ": " << prefs.error().Message();
    EXPECT_EQ(prefs->Language, c.language) << c.name;
    // One row has version 7 in its file, and the answer still says 1.
    EXPECT_EQ(prefs->SchemaVersion, 1) << c.name;
  }
  TempDir tmp;
  // A file cut off in the middle is an error too; only a missing file stands for the defaults.
  Put(tmp / "preferences.json", "{");
  EXPECT_FALSE(Store(tmp.path).UIPreferences());
}

TEST(Store, SaveUIPreferences) {
  TempDir tmp;
  Store store(tmp / "store");
  // Languages match exactly, case included, so "EN" and "zh-hans" are refused although "en" and
  // "zh-Hans" are supported.
  for (const char* bad : {"fr", "", "EN", "zh-hans"}) {
    auto st = store.SaveUIPreferences({1, bad});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "unsupported UI language " + base::Quote(bad));
  }
  EXPECT_FALSE(fs::exists(store.Dir())) << "a refused save touches nothing";

  // The caller passes version 0 and the file gets 1. The text is compared byte for byte, which
  // fixes key order, indentation and the final newline.
  ASSERT_TRUE(store.SaveUIPreferences({0, "zh-Hans"}));
  EXPECT_EQ(Slurp(store.Dir() + "/preferences.json"), "{\n  \"schema_version\": 1,\n  \"language\": \"zh-Hans\"\n}\n");
  EXPECT_EQ(ModeOf(store.Dir() + "/preferences.json"), 0600);
  EXPECT_EQ(store.UIPreferences().value(), (UIPreferences{1, "zh-Hans"}));
}

// One store answers repeated reads from memory: a save, a file written by someone else and a file
// that failed to read must all be read again rather than remembered.
TEST(Store, UIPreferencesReadsFollowEveryChangeOfTheFile) {
  TempDir tmp;
  Store store(tmp / "store");
  EXPECT_EQ(store.UIPreferences().value(), (UIPreferences{1, "system"}));
  ASSERT_TRUE(store.SaveUIPreferences({1, "en"}));
  EXPECT_EQ(store.UIPreferences().value(), (UIPreferences{1, "en"}));
  // Nothing happened since the read above, so this one may come from memory and must give the same
  // answer.
  EXPECT_EQ(store.UIPreferences().value(), (UIPreferences{1, "en"}));
  // This write goes round the store, so no save of its own can drop the remembered value; the
  // change has to be noticed at the file.
  ASSERT_TRUE(base::WriteFileAtomic(store.Dir() + "/preferences.json", R"({"language": "zh-Hans"})", 0600));
  EXPECT_EQ(store.UIPreferences().value(), (UIPreferences{1, "zh-Hans"}));
  // Removal is a change as well: the answer returns to the default and does not stay at the last
  // language seen.
  fs::remove(store.Dir() + "/preferences.json");
  EXPECT_EQ(store.UIPreferences().value(), (UIPreferences{1, "system"}));

  // A store whose very first read fails must not hold on to that failure once the file has been
  // mended.
  Store damaged(tmp / "damaged");
  ASSERT_TRUE(damaged.Ensure());
  Put(tmp / "damaged/preferences.json", "{");
  EXPECT_FALSE(damaged.UIPreferences());
  Put(tmp / "damaged/preferences.json", R"({"schema_version": 1, "language": "zh-Hans"})");
  EXPECT_EQ(damaged.UIPreferences().value(), (UIPreferences{1, "zh-Hans"}));
}

// Once read, the preferences are answered without looking at the file while nothing touched its
// name in the folder; each change below is made by another program and must show on the next read,
// also where that watch cannot see it: through a link, or in a folder put in the store's place.
TEST(Store, UIPreferencesFollowChangesMadeBesideTheService) {
  // The steps run in order on one store, and each starts from the file the step before it left, so
  // they cannot be reordered or run alone.
  TempDir tmp;
  Store store(tmp / "store");
  ASSERT_TRUE(store.Ensure());
  const std::string file = store.Dir() + "/preferences.json";
  auto write = [](const std::string& path, const char* language) {
    Put(path, std::string(R"({"language": ")") + language + "\"}");
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* language;
  };
  // A null language means that the read must fail, as "xx" is not supported. That row goes from
  // "en" to "xx" with the length unchanged, so comparing sizes would miss it. The neighbour row
  // changes the folder but not the preferences, and the answer must stay "en".
  const Step steps[] = {
      {"no file", [] {}, "system"},
      {"written in place", [&] { write(file, "en"); }, "en"},
      {"read again", [] {}, "en"},
      {"a neighbour written", [&] { Put(store.Dir() + "/recovery.json", "{}"); }, "en"},
      {"rewritten in place, same size", [&] { write(file, "xx"); write(file, "en"); write(file, "xx"); }, nullptr},
      {"mended in place", [&] { write(file, "zh-Hans"); }, "zh-Hans"},
      {"a link to a file outside",
       [&] {
         write(tmp / "outside.json", "en");
         // The plain file has to go first, because create_symlink() fails on a name that exists.
         fs::remove(file);
         fs::create_symlink(tmp / "outside.json", file);
       },
       "en"},
      {"the link's target rewritten", [&] { write(tmp / "outside.json", "zh-Hans"); }, "zh-Hans"},
      {"a plain file again", [&] { fs::remove(file); write(file, "system"); }, "system"},
      {"the folder replaced",
       [&] {
         // The store's path stays the same while the folder behind it moves away. A watch tied to
         // the old folder would keep looking at "old-store" and miss the new file.
         fs::rename(store.Dir(), tmp / "old-store");
         fs::create_directory(store.Dir());
         write(file, "en");
       },
       "en"},
      {"the new folder's file rewritten", [&] { write(file, "zh-Hans"); }, "zh-Hans"},
  };
  for (const Step& s : steps) {
    s.act();
    auto prefs = store.UIPreferences();
    if (s.language == nullptr) {
      EXPECT_FALSE(prefs) << s.what;
      continue;
    }
    ASSERT_TRUE(prefs) << s.what << ": " << prefs.error().Message();
    EXPECT_EQ(prefs->Language, s.language) << s.what;
  }
}

// Readers that ask at once share the folder's watch, and a change it tells one of them must not
// leave another answering from memory: every read that starts after a change was made sees it.
TEST(Store, UIPreferencesReadersAtOnceAllSeeAChangeMadeBeforeTheyAsked) {
  TempDir tmp;
  Store store(tmp / "store");
  ASSERT_TRUE(store.Ensure());
  const std::string file = store.Dir() + "/preferences.json";
  constexpr int kReaders = 4, kRounds = 300;
  const char* const languages[] = {"en", "zh-Hans"};
  // `round` is the number of the last change that is complete on disk. It starts at -1 so that no
  // reader asks before the first file is written. `answered` counts replies over all rounds.
  std::atomic<int> round{-1}, answered{0}, wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        while (round.load() < r) std::this_thread::yield();
        auto prefs = store.UIPreferences();
        // The language alternates with each round, so an answer left over from the round before is
        // always the wrong one.
        if (!prefs || prefs->Language != languages[r % 2]) ++wrong;
        // Counted after the comparison, so once the writer sees the full number no reader is still
        // inside this round. With 4 readers it waits for 4 after round 0 and for 8 after round 1.
        ++answered;
      }
    });
  }
  for (int r = 0; r < kRounds; ++r) {
    // In place and by a rename, as another program might.
    std::string data = std::string(R"({"language": ")") + languages[r % 2] + "\"}";
    // Every third change is a rename, and the language turns every second round, so both ways of
    // writing meet both languages: round 0 renames in "en" and round 3 renames in "zh-Hans".
    if (r % 3 == 0) {
      Put(file + ".new", data);
      fs::rename(file + ".new", file);
    } else {
      Put(file, data);
    }
    // Published only after the file is complete. A reader that sees this number therefore starts
    // its read after the change, which is the case the test promises.
    round.store(r);
    while (answered.load() < (r + 1) * kReaders) std::this_thread::yield();
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Gives records a known order through a fixed base time plus an offset. This relies on
// SaveOperation keeping UpdatedAt as given, where SaveRecovery puts in the current time.
Operation SampleOperation(std::string id, int updatedSecond) {
  Operation op = newOperation(std::move(id), "start");
  op.UpdatedAt = base::Time(std::chrono::seconds(1'800'000'000 + updatedSecond));
  return op;
}

TEST(Store, InvalidOperationIDsTouchNoFile) {
  TempDir tmp;
  // "../secret" would reach this record if ids were not checked before any path is made.
  Store store(tmp / "store");
  ASSERT_TRUE(store.Ensure());
  Put(tmp / "store/secret.json", R"({"id": "secret"})");
  // 129 characters is one more than the longest id accepted; the next test uses 128. The others
  // are the empty id and ids with a dot, a slash or bytes outside ASCII.
  for (const std::string& id : {std::string(129, 'a'), std::string(""), std::string("../secret"),
                               std::string("a.b"), std::string("a/b"), std::string("caf\xc3\xa9")}) {
    Operation op = SampleOperation(id, 0);
    for (const base::Error& st : {store.CreateOperation(op).error(), store.SaveOperation(op).error(),
                                  store.Operation(id).error()}) {
      // A true value means here that an error is held, the opposite of the results tested
      // elsewhere, where true means success.
      ASSERT_TRUE(st) << id;
      EXPECT_EQ(st.Message(), "invalid operation id") << id;
    }
  }
  EXPECT_TRUE(Names(store.OperationsDir()).empty());
}

TEST(Store, CreateSaveAndReadOperations) {
  TempDir tmp;
  ScopedUmask umask(0);
  Store store(tmp.path);
  // The longest id allowed, in upper case, which must come through unchanged as a file name.
  std::string id(128, 'Z');
  Operation first = SampleOperation(id, 1);
  ASSERT_TRUE(store.CreateOperation(first));
  std::string file = store.OperationsDir() + "/" + id + ".json";
  EXPECT_EQ(ModeOf(file), 0600);
  EXPECT_EQ(ModeOf(store.OperationsDir()), 0700);
  EXPECT_EQ(store.Operation(id).value(), first);

  Operation second = first;
  second.State = "failed";
  second.Error = "boom";
  // Create never overwrites: the id is taken even though the new record differs, and the first one
  // stays. SaveOperation below is the call that replaces it.
  auto again = store.CreateOperation(second);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), errOperationExists()));
  EXPECT_EQ(again.error().Message(), "operation id is already in use");
  EXPECT_EQ(store.Operation(id).value(), first);

  ASSERT_TRUE(store.SaveOperation(second));
  EXPECT_EQ(store.Operation(id).value(), second);
  EXPECT_TRUE(NoTemporaries(store.OperationsDir()));

  auto missing = store.Operation("unknown");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  Put(store.OperationsDir() + "/broken.json", "{\"id\": ");
  auto broken = store.Operation("broken");
  ASSERT_FALSE(broken);
  // A damaged record must be distinguishable from an unknown id, or a caller could take the id for
  // unused.
  EXPECT_FALSE(base::IsNotExist(broken.error()));
}

// The name itself counts as taken. A check that followed the link would find nothing at "nowhere",
// and a write through it would create a file outside the operations folder.
TEST(Store, CreateOperationRefusesAnIdTakenByALink) {
  TempDir tmp;
  Store store(tmp.path);
  ASSERT_TRUE(store.Ensure());
  fs::create_symlink(tmp / "nowhere", store.OperationsDir() + "/op.json");
  auto st = store.CreateOperation(SampleOperation("op", 0));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), errOperationExists()));
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
}

TEST(Store, OperationsListsTheNewestReadableRecords) {
  TempDir tmp;
  Store store(tmp.path);
  // Before Ensure there is no operations folder, and listing reports that as not-exist instead of
  // as an empty list.
  auto missing = store.Operations(50);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  ASSERT_TRUE(store.Ensure());
  // 7 and 60 share no factor, so i * 7 % 60 gives each second from 0 to 59 once, in a different
  // order from the writes: op1 gets 7 and op9 gets 3.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(store.SaveOperation(SampleOperation("op" + std::to_string(i), i * 7 % 60)));
  // These four entries must be left out without failing the list: a folder with a record's name, a
  // good record under another suffix, broken JSON, and a field of the wrong type.
  fs::create_directory(store.OperationsDir() + "/folder.json");
  Put(store.OperationsDir() + "/old.json.bak", testutil::Slurp(store.OperationsDir() + "/op1.json"));
  Put(store.OperationsDir() + "/damaged.json", "{not json");
  Put(store.OperationsDir() + "/wrong.json", R"({"updated_at": 12})");

  // A limit of 0 means no limit.
  auto all = store.Operations(0);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), 60u);
  auto newest = store.Operations(50);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 50u);
  for (size_t i = 0; i < newest->size(); ++i) {
    // The seconds run from 59 down to 10, so the ten oldest records are the ones cut off.
    EXPECT_EQ((*newest)[i].UpdatedAt, base::Time(std::chrono::seconds(1'800'000'000 + 59 - static_cast<int>(i))));
  }
  EXPECT_EQ(store.Operations(100).value().size(), 60u);
}

TEST(Store, FinishedOperationsPastTheBoundAreRemovedOldestFirst) {
  TempDir tmp;
  Store store(tmp.path);
  ASSERT_TRUE(store.Ensure());
  store.SetOperationRetention({.count = 40, .maxAge = std::chrono::hours(24), .alwaysKept = 5});
  auto now = std::chrono::system_clock::now();
  // Moves both the record's own stamp and the file's time, since listing and removal may go by
  // either. The save has to come first: it writes the file anew and would undo the time set by
  // utimensat().
  auto setTimes = [&](const std::string& id, base::Time t) {
    Operation op = store.Operation(id).value();
    op.UpdatedAt = t;
    ASSERT_TRUE(store.SaveOperation(op));
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    timespec ts[2] = {{secs.time_since_epoch().count(), 0}, {secs.time_since_epoch().count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (store.OperationsDir() + "/" + id + ".json").c_str(), ts, 0), 0);
  };
  // An early record still running, and one finished long ago, both written first.
  ASSERT_TRUE(store.CreateOperation(newOperation("running-early", "start")));
  // 400 days is far past the maximum age of 24 hours, so only its unfinished state can keep this
  // record.
  setTimes("running-early", now - std::chrono::hours(24 * 400));
  ASSERT_TRUE(store.CreateOperation(newOperation("ancient", "stop")));
  Operation ancient = store.Operation("ancient").value();
  ancient.State = "succeeded";
  ASSERT_TRUE(store.SaveOperation(ancient));
  // Finished and 48 hours old, this one is over the age limit.
  setTimes("ancient", now - std::chrono::hours(48));
  // Far more finished ones than the bound, each a little newer than the one before.
  for (int i = 0; i < 200; ++i) {
    std::string id = "op" + std::to_string(i);
    Operation op = newOperation(id, "reload");
    ASSERT_TRUE(store.CreateOperation(op));
    // Every third record fails, because failed operations count as finished just as successful
    // ones do.
    op.State = i % 3 ? "succeeded" : "failed";
    ASSERT_TRUE(store.SaveOperation(op));
    // All of these are at most two hours old, so they are removed for their number and not for
    // their age.
    setTimes(id, base::Time(now - std::chrono::hours(2) + std::chrono::seconds(i)));
    // The allowance of 2 above the bound of 40 covers the early running record, which cannot be
    // removed, and one more for the record this round has added.
    EXPECT_LE(Names(store.OperationsDir()).size(), 40u + 2) << i;
  }
  ASSERT_TRUE(store.CreateOperation(newOperation("last", "start")));
  auto listedNames = Names(store.OperationsDir());
  std::set<std::string> names(listedNames.begin(), listedNames.end());
  // The 41 names are "running-early", "last" and the 39 records from op161 to op199.
  EXPECT_EQ(names.size(), 41u);
  EXPECT_TRUE(names.count("running-early.json")) << "a running record is never removed";
  EXPECT_FALSE(names.count("ancient.json"));
  // What stays are the newest: op160..op199 less the one "last" displaced, plus the running ones.
  EXPECT_FALSE(names.count("op160.json"));
  for (int i = 161; i < 200; ++i) EXPECT_TRUE(names.count("op" + std::to_string(i) + ".json")) << i;
  auto listed = store.Operations(5);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 5u);
  EXPECT_EQ((*listed)[0].ID, "last");
  EXPECT_EQ((*listed)[1].ID, "op199");
  EXPECT_EQ((*listed)[4].ID, "op196");
}

TEST(Store, OperationsReadsOnlyTheNewestFiles) {
  TempDir tmp;
  Store store(tmp.path);
  ASSERT_TRUE(store.Ensure());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store.SaveOperation(SampleOperation("op" + std::to_string(i), i)));
  // A file written long before the others is not read for a short list, whatever its stamp says.
  Operation stale = SampleOperation("stale", 3600);
  ASSERT_TRUE(store.SaveOperation(stale));
  timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (store.OperationsDir() + "/stale.json").c_str(), old, 0), 0);
  // "stale" has the highest stamp, 3600 against at most 9, but the oldest file time. The short
  // list therefore leaves it out, while the unlimited one reads it and sorts it first.
  auto few = store.Operations(3);
  ASSERT_TRUE(few);
  ASSERT_EQ(few->size(), 3u);
  EXPECT_EQ((*few)[0].ID, "op9");
  EXPECT_EQ(store.Operations(0).value()[0].ID, "stale");
}

// Here the threads share a single Store, unlike the racing starts above. Ids run from w0-0 to w3-9
// and are all different, so no create may find its id in use.
TEST(Store, SharedStoreIsSafeAcrossThreads) {
  TempDir tmp;
  auto store = NewStore(tmp.path);
  ASSERT_TRUE(store->Ensure());
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) {
        Operation op = SampleOperation("w" + std::to_string(w) + "-" + std::to_string(i), i);
        EXPECT_TRUE(store->CreateOperation(op));
        op.State = "succeeded";
        EXPECT_TRUE(store->SaveOperation(op));
        // Listing while other threads write must succeed as well, even when it meets records that
        // are just being replaced.
        EXPECT_TRUE(store->Operations(10));
      }
    });
  }
  for (auto& t : workers) t.join();
  auto all = store->Operations(0);
  ASSERT_TRUE(all);
  // All 40 records are expected to remain, so the default retention must keep at least that many
  // fresh ones.
  EXPECT_EQ(all->size(), 40u);
  for (const auto& op : *all) EXPECT_EQ(op.State, "succeeded");
}

}  // namespace
}  // namespace nimbrel::controlapi
