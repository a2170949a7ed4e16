#include "scoped_env.h"
#include "temp_dir.h"
#include "trust_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>
#include <cstdio>
#include <algorithm>

// Every test here points the store at folders of its own: the machine's real
// NSS database and system CA directory are never read or written.

namespace veltrox {
namespace {

namespace fs = std::filesystem;

using TempDir = veltrox::testing::TempDir;

// A self-signed CA with the given common name, valid from `fromDays` to
// `untilDays` around now, as PEM.
std::string MakeCa(const std::string& commonName, long fromDays = -1, long untilDays = 30) {
  // A new key on every call, so two CAs with the same name are still different certificates, which
  // several tests rely on.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  // The serial comes from random(), so calls in one run get varying serials.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(random()));
  // Offsets are days turned into seconds: the defaults give a window from one day ago to thirty
  // days ahead, (-30, -1) gives a root that expired yesterday, and (2, 30) one not valid for two
  // more days.
  X509_gmtime_adj(X509_getm_notBefore(cert), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), untilDays * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // Issuer equals subject, so the certificate is self-signed and its issuer name is the common
  // name passed in.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  // Issuer and subject are both this certificate, so extensions are built against itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Critical basicConstraints CA:TRUE marks it as a CA that stores can take as a root.
  X509_EXTENSION* ca = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(cert, ca, -1);
  X509_EXTENSION_free(ca);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the text is copied into the string before
  // BIO_free.
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

// Looks only in these fixed folders, not along PATH; the NSS fixtures skip their tests when none
// holds an executable certutil.
bool HaveCertutil() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (access((std::string(dir) + "/certutil").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A missing file yields an empty string, which Updates() counts as zero runs.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Recursive, so .crt files in nested folders count too; any other extension is ignored.
std::vector<fs::path> CrtFiles(const std::string& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().extension() == ".crt") files.push_back(entry.path());
  }
  return files;
}

// The common name of every root of ours in these tests; removal by issuer also matches it in other
// case inside a longer name.
constexpr std::string_view kRootName = "DO_NOT_TRUST_FiddlerRoot";

class NssTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveCertutil()) GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
    // Only the home is set, so the only database is the legacy one below it, which the store
    // creates on its first Add.
    locations_.browsers.home = dir_ / "home";
    database_ = dir_ / "home/.pki/nssdb";
  }
  TempDir dir_{"trust"};
  TrustStoreLocations locations_;
  std::string database_;
};

TEST_F(NssTrustTest, AddingARootMakesTheDatabaseAndTrustsOnlyThatRoot) {
  TrustStore store(locations_);
  const std::string root = MakeCa(std::string(kRootName));
  // Same subject name but a different key, so trust must be decided by the certificate itself, not
  // by its name.
  const std::string other = MakeCa(std::string(kRootName));  // same name, another key

  EXPECT_FALSE(store.IsTrusted(root));
  // IsTrusted only reads: with no database yet, it must answer false without creating one.
  EXPECT_FALSE(fs::exists(database_)) << "asking must not create the database";

  EXPECT_TRUE(store.Add(root));
  EXPECT_TRUE(fs::exists(fs::path(database_) / "cert9.db"));
  // The new database folder must be readable, writable and searchable by its owner alone.
  EXPECT_EQ(fs::status(database_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(store.IsTrusted(root));
  EXPECT_FALSE(store.IsTrusted(other));
  // A second store on the same folder (the next start) sees it too.
  EXPECT_TRUE(TrustStore(locations_).IsTrusted(root));

  // Adding again, or adding the other one, keeps both answers right.
  EXPECT_TRUE(store.Add(root));
  // A second root under the same name must be added next to the first, not replace it.
  EXPECT_TRUE(store.Add(other));
  EXPECT_TRUE(store.IsTrusted(root));
  EXPECT_TRUE(store.IsTrusted(other));
}

TEST_F(NssTrustTest, RemovalTakesValidCertificatesOfThatIssuerAndNothingElse) {
  TrustStore store(locations_);
  struct Entry {
    const char* name;
    std::string pem;
    bool removed;
  } entries[] = {
      {"our valid root", MakeCa(std::string(kRootName)), true},
      {"an older valid root of ours", MakeCa(std::string(kRootName), -100, 200), true},
      {"the name in other case inside a longer one", MakeCa("Old do_not_trust_fiddlerroot copy"),
       true},
      {"an expired root of ours", MakeCa(std::string(kRootName), -30, -1), false},
      {"a root not valid yet", MakeCa(std::string(kRootName), 2, 30), false},
      {"somebody else's root", MakeCa("Corporate Root CA"), false},
  };
  // ASSERT stops the test early, so the removal count below is never checked against a partial
  // setup.
  for (const Entry& e : entries) ASSERT_TRUE(store.Add(e.pem)) << e.name;

  // Three: the two valid roots of ours and the one whose name holds kRootName in other case; the
  // expired, not-yet-valid and foreign roots stay.
  EXPECT_EQ(store.RemoveIssuedBy(kRootName), 3);
  for (const Entry& e : entries) EXPECT_EQ(store.IsTrusted(e.pem), !e.removed) << e.name;
  // A second removal finds nothing, so repeated calls are harmless.
  EXPECT_EQ(store.RemoveIssuedBy(kRootName), 0) << "nothing is left to remove";
}

TEST_F(NssTrustTest, ADatabaseWithAPasswordRefusesQuietly) {
  // A master password the tool does not know: certutil must not wait for it.
  fs::create_directories(database_);
  const std::string passwordFile = dir_ / "password";
  std::ofstream(passwordFile) << "secret\n";
  // -f sets the file's text as the master password, one the store is never given.
  ASSERT_EQ(std::system(("certutil -N -d sql:" + database_ + " -f " + passwordFile +
                         " >/dev/null 2>&1")
                            .c_str()),
            0);
  TrustStore store(locations_);
  const std::string root = MakeCa(std::string(kRootName));
  std::vector<std::string> refused;
  // Add must give up on the locked database instead of waiting for a password, return false and
  // name that folder in refused.
  EXPECT_FALSE(store.Add(root, &refused));
  EXPECT_EQ(refused, std::vector<std::string>{database_});
  EXPECT_FALSE(store.IsTrusted(root));
}

// The databases of a home where several browsers live. Each layout is made
// with certutil the way the browser makes it, then the root is added once.
class BrowserDatabasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveCertutil()) GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
    locations_.browsers.home = home_;
    // configHome is what the XDG profile case below finds its profile under.
    locations_.browsers.configHome = home_ + "/config";
  }

  // An empty NSS database at `relative` (below the home).
  std::string MakeDatabase(const std::string& relative) const {
    const std::string folder = home_ + "/" + relative;
    fs::create_directories(folder);
    // An empty password lets certutil write without a prompt; the single quotes keep paths with
    // spaces, such as "odd name", in one argument.
    EXPECT_EQ(std::system(("certutil -N --empty-password -d sql:'" + folder + "' >/dev/null 2>&1").c_str()), 0);
    return folder;
  }

  // Whether a database lists one of our roots as a TLS root, asked with certutil directly.
  static bool HoldsOurRoot(const std::string& folder) {
    std::string listing;
    if (FILE* pipe = popen(("certutil -L -d sql:'" + folder + "' 2>/dev/null").c_str(), "r")) {
      char buffer[512];
      while (fgets(buffer, sizeof buffer, pipe)) listing += buffer;
      pclose(pipe);
    }
    // Looks for a "C,," trust column after the first nickname holding kRootName, meaning the
    // database trusts that root as a CA for TLS servers.
    std::size_t at = listing.find(std::string(kRootName));
    return at != std::string::npos && listing.find("C,,", at) != std::string::npos;
  }

  TempDir dir_{"browsers"};
  // dir_ is declared before home_, so it is already built when home_ is initialised from it.
  std::string home_ = dir_.path() + "/home";
  TrustStoreLocations locations_;
};

TEST_F(BrowserDatabasesTest, TheRootLandsInEveryDatabaseOfEveryBrowserPackaging) {
  struct Case {
    const char* name;
    std::vector<std::string> databases;          // made beforehand, below the home
    std::string profilesIni;                     // written to home/.mozilla/firefox when not empty
    bool legacyChromiumMade;                     // ~/.pki/nssdb exists afterwards
  } cases[] = {
      {"nothing yet: Chromium's legacy database is made", {}, "", true},
      {"only the newer Chromium database: used, the legacy one not made", {".local/share/pki/nssdb"}, "", false},
      {"the newer one where XDG_DATA_HOME puts it", {"data/pki/nssdb"}, "", false},
      {"both Chromium databases", {".pki/nssdb", ".local/share/pki/nssdb"}, "", true},
      {"snap Chromium, both of its folders",
       {"snap/chromium/current/.pki/nssdb", "snap/chromium/current/.local/share/pki/nssdb"}, "", true},
      {"Flatpak Chromium", {".var/app/org.chromium.Chromium/.pki/nssdb"}, "", true},
      {"classic Firefox profile found by its cert9.db", {".mozilla/firefox/abcd.default-release"}, "", true},
      {"Firefox profile named by profiles.ini, relative",
       {".mozilla/firefox/Profiles/odd name"},
       "[Profile0]\nName=dev\nIsRelative=1\nPath=Profiles/odd name\n", true},
      {"Firefox profile named by profiles.ini, absolute",
       {"elsewhere/profile"},
       "[Profile0]\nName=dev\nIsRelative=0\nPath=@HOME@/elsewhere/profile\n", true},
      {"XDG Firefox profile", {"config/mozilla/firefox/xdg.default-esr"}, "", true},
      {"snap Firefox profile", {"snap/firefox/common/.mozilla/firefox/snap.default"}, "", true},
      {"Flatpak Firefox profile", {".var/app/org.mozilla.firefox/.mozilla/firefox/flat.default"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty home, so no database of an earlier case is left over.
    fs::remove_all(home_);
    fs::create_directories(home_);
    std::vector<std::string> made;
    for (const std::string& relative : c.databases) made.push_back(MakeDatabase(relative));
    if (!c.profilesIni.empty()) {
      std::string ini = c.profilesIni;
      // Six is the length of "@HOME@"; the marker becomes the real home, so the absolute Path line
      // names a folder that exists.
      if (std::size_t at = ini.find("@HOME@"); at != std::string::npos) ini.replace(at, 6, home_);
      fs::create_directories(home_ + "/.mozilla/firefox");
      std::ofstream(home_ + "/.mozilla/firefox/profiles.ini") << ini;
    }
    TrustStoreLocations locations = locations_;
    // Only the case with a single database under "data/" sets dataHome; the others keep the
    // default, under which the ".local/share" layout is found.
    if (c.databases.size() == 1 && c.databases[0].starts_with("data/")) locations.browsers.dataHome = home_ + "/data";
    TrustStore store(locations);
    const std::string root = MakeCa(std::string(kRootName));
    EXPECT_FALSE(store.IsTrusted(root));
    std::vector<std::string> refused;
    EXPECT_TRUE(store.Add(root, &refused));
    EXPECT_TRUE(refused.empty());
    for (const std::string& folder : made) EXPECT_TRUE(HoldsOurRoot(folder)) << folder;
    // Whether the store created the legacy database must match the case: it is skipped only when
    // the newer one of that browser already exists.
    EXPECT_EQ(fs::exists(home_ + "/.pki/nssdb"), c.legacyChromiumMade);
    EXPECT_TRUE(store.IsTrusted(root));
    std::vector<std::string> expected = made;
    // The legacy database counts as found when the store made it, unless it was already made
    // beforehand.
    if (c.legacyChromiumMade && std::find(made.begin(), made.end(), home_ + "/.pki/nssdb") == made.end()) {
      expected.push_back(home_ + "/.pki/nssdb");
    }
    std::vector<std::string> found = store.NssDatabases();
    // Both lists are sorted, so the comparison does not depend on the order the store walks
    // folders in.
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
  }
}

// Nicknames in a database, asked with certutil directly.
std::string Listing(const std::string& folder) {
  // The same read as HoldsOurRoot, but returning the whole listing for counting and for failure
  // messages.
  std::string listing;
  if (FILE* pipe = popen(("certutil -L -d sql:'" + folder + "' 2>/dev/null").c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) listing += buffer;
    pclose(pipe);
  }
  return listing;
}

TEST_F(BrowserDatabasesTest, RemovalTakesOutEveryRootItPutInAndNothingElse) {
  // With an addition record, the store remembers where it put each root, and RemoveAdded works
  // from that record.
  locations_.additionRecord = dir_ / "added.txt";
  const std::string firefox = MakeDatabase(".mozilla/firefox/abcd.default-release");
  const std::string chromium = home_ + "/.pki/nssdb";
  // A root that a later start replaced, then the root in use.
  const std::string older = MakeCa(std::string(kRootName));
  const std::string root = MakeCa(std::string(kRootName));
  ASSERT_TRUE(TrustStore(locations_).Add(older));
  // Two separate stores act as two starts: the second replaces older with root.
  ASSERT_TRUE(TrustStore(locations_).Add(root));
  // Put in by the user: another root of the same name, and one of a company.
  const std::string theirs = dir_ / "theirs.pem";
  std::ofstream(theirs) << MakeCa(std::string(kRootName));
  std::ofstream(dir_ / "company.pem") << MakeCa("Company Root");
  for (const auto& [nickname, file] : {std::pair{"the users own DO_NOT_TRUST_FiddlerRoot", theirs},
                                       std::pair{"Company Root", dir_ / "company.pem"}}) {
    // Added behind the store's back under the user's own nicknames; the first nickname holds
    // kRootName, so a name alone cannot tell it from ours.
    ASSERT_EQ(std::system(("certutil -A -d sql:'" + firefox + "' -n '" + nickname + "' -t C,, -a -i '" + file + "'").c_str()),
              0);
  }
  // A profile made after the last start, which the tool never touched.
  const std::string later = MakeDatabase(".mozilla/firefox/later.default");

  std::vector<std::string> refused;
  // RemoveAdded returns the folders it took something out of; the legacy database is among them
  // because the first Add created it.
  std::vector<std::string> removedFrom = TrustStore(locations_).RemoveAdded(root, &refused);
  std::sort(removedFrom.begin(), removedFrom.end());
  std::vector<std::string> expected{firefox, chromium};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removedFrom, expected);
  EXPECT_TRUE(refused.empty());
  EXPECT_FALSE(HoldsOurRoot(chromium)) << Listing(chromium);
  const std::string left = Listing(firefox);
  EXPECT_NE(left.find("the users own DO_NOT_TRUST_FiddlerRoot"), std::string::npos) << left;
  EXPECT_NE(left.find("Company Root"), std::string::npos) << left;
  // The first and last match fall at the same place, so kRootName appears exactly once, in the
  // user's own nickname.
  EXPECT_EQ(left.find(kRootName), left.rfind(kRootName)) << "only the user's is left: " << left;
  // Once everything recorded is gone, the record file itself is deleted.
  EXPECT_FALSE(fs::exists(locations_.additionRecord)) << "nothing left to remember";

  // A root added by a copy that kept no record is found by the root in use.
  locations_.additionRecord.clear();
  // With no record, Add reaches all three databases, later included.
  ASSERT_TRUE(TrustStore(locations_).Add(root));
  // Without a record, RemoveAdded finds the root by comparing with the given one, so all three
  // databases report a removal.
  EXPECT_EQ(TrustStore(locations_).RemoveAdded(root).size(), 3u);
  for (const std::string& folder : {firefox, chromium, later}) {
    const std::string listing = Listing(folder);
    int named = 0;
    // Counts every occurrence of the name, searching again one character past each match.
    for (std::size_t at = listing.find(kRootName); at != std::string::npos; at = listing.find(kRootName, at + 1)) ++named;
    // Only the firefox folder holds the user's root, so it alone keeps one match.
    EXPECT_EQ(named, folder == firefox ? 1 : 0) << "only the user's own is left: " << listing;
  }
}

// A start that has to make a new root (its key was lost, say) leaves the old
// one trusted nowhere it put it, and the user's own of that name where it is.
TEST_F(BrowserDatabasesTest, ANewRootTakesTheOneItReplacesOutOfEveryStoreItPutItIn) {
  locations_.additionRecord = dir_ / "added.txt";
  const std::string firefox = MakeDatabase(".mozilla/firefox/abcd.default-release");
  const std::string chromium = home_ + "/.pki/nssdb";
  const std::string theirs = dir_ / "theirs.pem";
  std::ofstream(theirs) << MakeCa(std::string(kRootName));
  ASSERT_EQ(std::system(("certutil -A -d sql:'" + firefox + "' -n 'the users own' -t C,, -a -i '" + theirs + "'").c_str()), 0);
  auto ours = [](const std::string& folder) {
    const std::string listing = Listing(folder);
    int named = 0;
    for (std::size_t at = listing.find(kRootName); at != std::string::npos; at = listing.find(kRootName, at + 1)) ++named;
    return named;
  };
  // The first start adds a root that is thrown away at once, standing for a root whose key was
  // lost.
  ASSERT_TRUE(TrustStore(locations_).Add(MakeCa(std::string(kRootName))));
  const std::string root = MakeCa(std::string(kRootName));
  // The second Add, sharing the record, must take the earlier root out of every store it went into
  // before adding this one.
  ASSERT_TRUE(TrustStore(locations_).Add(root));
  EXPECT_EQ(ours(chromium), 1) << Listing(chromium);
  // The user's own root is nicknamed without kRootName, so the single match here is the new root.
  EXPECT_EQ(ours(firefox), 1) << "the new root; the user's own is named otherwise: " << Listing(firefox);
  EXPECT_NE(Listing(firefox).find("the users own"), std::string::npos);
  EXPECT_TRUE(TrustStore(locations_).IsTrusted(root));
  // The record now names the new root only: taking it out leaves nothing of ours.
  TrustStore(locations_).RemoveAdded(root);
  EXPECT_EQ(ours(chromium), 0);
  EXPECT_EQ(ours(firefox), 0);
}

TEST_F(BrowserDatabasesTest, AProfileMadeSinceTheLastStartMakesTheRootUntrustedUntilAdded) {
  TrustStore store(locations_);
  const std::string root = MakeCa(std::string(kRootName));
  ASSERT_TRUE(store.Add(root));
  ASSERT_TRUE(store.IsTrusted(root));
  const std::string profile = MakeDatabase(".mozilla/firefox/new.default-release");
  // One database lacking the root is enough for IsTrusted to answer false.
  EXPECT_FALSE(store.IsTrusted(root)) << "one database without it is enough to say no";
  EXPECT_TRUE(store.Add(root));
  EXPECT_TRUE(HoldsOurRoot(profile));
  EXPECT_TRUE(store.IsTrusted(root));

  // Two: one from the legacy database the first Add made and one from the new profile.
  EXPECT_EQ(store.RemoveIssuedBy(kRootName), 2) << "from both databases";
  EXPECT_FALSE(HoldsOurRoot(profile));
  EXPECT_FALSE(store.IsTrusted(root));
}

TEST_F(BrowserDatabasesTest, ADatabaseThatRefusesIsSkippedNamedAndNotAskedAgainForThatRoot) {
  const std::string open = MakeDatabase(".mozilla/firefox/open.default");
  // A master password the tool does not know.
  const std::string locked = home_ + "/.mozilla/firefox/locked.default";
  fs::create_directories(locked);
  std::ofstream(dir_ / "password") << "secret\n";
  // Sets a master password the store never learns, so certutil refuses every change to this
  // database.
  ASSERT_EQ(std::system(("certutil -N -d sql:" + locked + " -f " + (dir_ / "password") + " >/dev/null 2>&1").c_str()),
            0);

  const std::string root = MakeCa(std::string(kRootName));
  {
    SCOPED_TRACE("without a record of refusals");
    TrustStore store(locations_);
    std::vector<std::string> refused;
    // With no refusal record, a refusing database makes Add fail, though every other database is
    // still written.
    EXPECT_FALSE(store.Add(root, &refused));
    EXPECT_EQ(refused, std::vector<std::string>{locked});
    EXPECT_TRUE(HoldsOurRoot(open)) << "the others still get it";
    EXPECT_FALSE(store.IsTrusted(root));
  }
  {
    SCOPED_TRACE("with one");
    locations_.refusalRecord = dir_ / "refused.txt";
    TrustStore store(locations_);
    std::vector<std::string> refused;
    // With a refusal record, the same refusal is remembered for this root and Add reports success,
    // still naming the locked folder.
    EXPECT_TRUE(store.Add(root, &refused));
    EXPECT_EQ(refused, std::vector<std::string>{locked});
    EXPECT_TRUE(TrustStore(locations_).IsTrusted(root)) << "the next start keeps this root";
    // Another root is asked of every database again, and the old root's refusal is forgotten.
    const std::string next = MakeCa(std::string(kRootName));
    // A different root is not covered by the remembered refusal, so the locked database makes it
    // untrusted again.
    EXPECT_FALSE(TrustStore(locations_).IsTrusted(next));
    EXPECT_TRUE(TrustStore(locations_).Add(next));
    const std::string remembered = Slurp(dir_ / "refused.txt");
    // One line after the new root's Add: the old root's refusal is dropped and only the new one is
    // kept.
    EXPECT_EQ(std::count(remembered.begin(), remembered.end(), '\n'), 1) << remembered;
  }
}

TEST_F(BrowserDatabasesTest, ACertutilThatHangsIsGivenUp) {
  // Gives the store one database to try, so its refusal can be seen.
  MakeDatabase(".pki/nssdb");
  const std::string hanging = dir_ / "certutil";
  std::ofstream(hanging) << "#!/bin/sh\nexec sleep 1000\n";
  // Owner-only permissions include execute, so the script can be run in place of certutil.
  fs::permissions(hanging, fs::perms::owner_all);
  locations_.certutil = hanging;
  // Each certutil run is abandoned after 200 ms, and a database whose command times out counts as
  // refused.
  locations_.commandTimeout = std::chrono::milliseconds(200);
  TrustStore store(locations_);
  const std::string root = MakeCa(std::string(kRootName));
  EXPECT_FALSE(store.IsTrusted(root));
  std::vector<std::string> refused;
  EXPECT_FALSE(store.Add(root, &refused));
  EXPECT_EQ(refused, std::vector<std::string>{home_ + "/.pki/nssdb"});
  // A removal that times out counts nothing removed.
  EXPECT_EQ(store.RemoveIssuedBy(kRootName), 0);
}

TEST(TrustStoreUnavailableTest, MissingToolsAndUnwritablePlacesMeanNotTrusted) {
  TempDir dir{"trust"};
  // A plain file: no folder beneath it can ever be created.
  std::ofstream(dir / "file") << "a file, not a folder";
  // The update command is set only with a CA directory, so /bin/true succeeds and a failure can
  // only come from the folder.
  auto at = [](std::string home, std::string certutil, std::string ca) {
    TrustStoreLocations locations;
    locations.browsers.home = std::move(home);
    locations.certutil = std::move(certutil);
    locations.systemCaDirectory = std::move(ca);
    if (!locations.systemCaDirectory.empty()) locations.updateCommand = {"/bin/true"};
    return locations;
  };
  struct Case {
    const char* name;
    TrustStoreLocations locations;
  } cases[] = {
      {"no stores at all", {}},
      {"certutil missing", at(dir / "home", dir / "no/such/certutil", "")},
      {"home beneath a file", at(dir / "file/home", "certutil", "")},
      {"system directory beneath a file", at("", "certutil", dir / "file/ca")},
      {"system directory missing", at("", "certutil", dir / "missing")},
  };
  const std::string root = MakeCa(std::string(kRootName));
  for (const Case& c : cases) {
    TrustStore store(c.locations);
    EXPECT_FALSE(store.Add(root)) << c.name;
    EXPECT_FALSE(store.IsTrusted(root)) << c.name;
    EXPECT_EQ(store.RemoveIssuedBy(kRootName), 0) << c.name;
  }
  // Add must not create a missing system CA directory.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(TrustStoreInputTest, TextsThatHoldNoCertificateAreNeverTrusted) {
  TempDir dir{"trust"};
  TrustStoreLocations locations;
  locations.systemCaDirectory = dir.path();
  locations.updateCommand = {"/bin/true"};
  TrustStore store(locations);
  // An empty text, plain text, and PEM armor whose body is not a valid certificate.
  for (const std::string& text : {std::string(), std::string("garbage"),
                                  std::string("-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n")}) {
    EXPECT_FALSE(store.Add(text)) << text;
    EXPECT_FALSE(store.IsTrusted(text)) << text;
  }
  // No .crt file is written for any of these texts.
  EXPECT_TRUE(CrtFiles(dir.path()).empty());
  EXPECT_EQ(store.RemoveIssuedBy(""), 0);
}

class SystemCaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "ca");
    locations_.systemCaDirectory = dir_ / "ca";
    // Stands in for update-ca-certificates and records each run.
    locations_.updateCommand = {"/bin/sh", "-c", "echo run >> '" + (dir_ / "updates") + "'"};
  }
  // One line per run of the update command; zero while the log does not exist yet.
  int Updates() {
    std::string log = Slurp(dir_ / "updates");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
  TempDir dir_{"trust"};
  TrustStoreLocations locations_;
};

TEST_F(SystemCaTest, AddWritesACrtFileAndRunsTheUpdate) {
  TrustStore store(locations_);
  const std::string root = MakeCa(std::string(kRootName));
  EXPECT_FALSE(store.IsTrusted(root));
  EXPECT_TRUE(store.Add(root));
  auto files = CrtFiles(locations_.systemCaDirectory);
  ASSERT_EQ(files.size(), 1u);
  // The file name the store chooses for the certificate must hold no space.
  EXPECT_EQ(files[0].filename().string().find(' '), std::string::npos);
  // The file holds the PEM text exactly as given.
  EXPECT_EQ(Slurp(files[0].string()), root);
  EXPECT_EQ(Updates(), 1);
  EXPECT_TRUE(store.IsTrusted(root));
  // Another root of the same name is not trusted just because a file of that name exists.
  EXPECT_FALSE(store.IsTrusted(MakeCa(std::string(kRootName))));
}

TEST_F(SystemCaTest, RemovalTakesOutTheFileItWroteAndUpdates) {
  locations_.additionRecord = dir_ / "added.txt";
  const std::string root = MakeCa(std::string(kRootName));
  ASSERT_TRUE(TrustStore(locations_).Add(root));
  // Written straight into the folder, so no record lists it and removal must leave it.
  std::ofstream(locations_.systemCaDirectory + "/company.crt") << MakeCa("Company Root");
  // The record alone finds it: the root in use is not given.
  EXPECT_EQ(TrustStore(locations_).RemoveAdded(""), std::vector<std::string>{locations_.systemCaDirectory});
  const auto files = CrtFiles(locations_.systemCaDirectory);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "company.crt");
  EXPECT_EQ(Updates(), 2) << "one run for the addition, one for the removal";
}

TEST_F(SystemCaTest, AFailedUpdateLeavesNoFileBehind) {
  locations_.updateCommand = {"/bin/false"};
  TrustStore store(locations_);
  const std::string root = MakeCa(std::string(kRootName));
  // The update fails, so Add returns false and must delete the file it had written.
  EXPECT_FALSE(store.Add(root));
  EXPECT_TRUE(CrtFiles(locations_.systemCaDirectory).empty());
  EXPECT_FALSE(store.IsTrusted(root));
}

TEST_F(SystemCaTest, RemovalDeletesMatchingFilesAnywhereBelowAndUpdatesOnce) {
  const std::string ca = locations_.systemCaDirectory;
  fs::create_directories(ca + "/nested");
  std::ofstream(ca + "/mine.crt") << MakeCa(std::string(kRootName));
  std::ofstream(ca + "/nested/mine-too.crt") << MakeCa(std::string(kRootName));
  std::ofstream(ca + "/expired.crt") << MakeCa(std::string(kRootName), -30, -1);
  std::ofstream(ca + "/corporate.crt") << MakeCa("Corporate Root CA");
  // Holds one of our roots but has no .crt extension, so removal never looks at it.
  std::ofstream(ca + "/notes.txt") << MakeCa(std::string(kRootName));  // not a CA file
  std::ofstream(ca + "/broken.crt") << "not a certificate";

  TrustStore store(locations_);
  // Two: the valid roots in mine.crt and nested/mine-too.crt; expired, foreign and unreadable
  // files stay.
  EXPECT_EQ(store.RemoveIssuedBy(kRootName), 2);
  // Two files removed, yet the update runs once for the whole call.
  EXPECT_EQ(Updates(), 1);
  for (const char* kept : {"expired.crt", "corporate.crt", "notes.txt", "broken.crt"}) {
    EXPECT_TRUE(fs::exists(ca + "/" + kept)) << kept;
  }
  EXPECT_FALSE(fs::exists(ca + "/mine.crt"));
  EXPECT_FALSE(fs::exists(ca + "/nested/mine-too.crt"));

  EXPECT_EQ(store.RemoveIssuedBy(kRootName), 0);
  // No file removed, so the update command is not run.
  EXPECT_EQ(Updates(), 1) << "no change, no update";
}

TEST(TrustStoreDefaultTest, ASubstituteHomeNeverReachesTheMachineStore) {
  TempDir dir{"trust"};
  std::optional<TrustStoreLocations> locations;
  {
    veltrox::testing::ScopedEnv home("HOME", dir.path());
    // Default is read while HOME points at the temporary folder.
    locations = TrustStoreLocations::Default();
  }
  EXPECT_EQ(locations->browsers.home, dir.path());
  // With the home substituted, Default gives no system CA directory and no update command, so only
  // the substitute home can be written.
  EXPECT_EQ(locations->systemCaDirectory, "");
  EXPECT_TRUE(locations->updateCommand.empty());
}

}  // namespace
}  // namespace veltrox
