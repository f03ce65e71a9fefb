// The manifest and the verification of a bundle, on a small fake bundle in a
// temporary folder: each tampering is refused with the file or the reason
// named, and the good bundle passes in each mode.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "internal/core/bundle_manifest.hpp"
#include "internal/core/bundle_verify.hpp"
#include "internal/pkg/signing/ed25519.hpp"
#include "internal/pkg/utils/digest.hpp"
#include "tests/support/files.hpp"
#include "tests/support/image_fixtures.hpp"
#include "tests/support/servers.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = kv::testsupport;
using namespace kv::core;

// Also the name of the bundle's folder, which is why the problems expected below begin with
// "x86_64/".
constexpr const char* kArch = "x86_64";

// A bundle folder with the programs and one image archive (content is
// irrelevant to the checks), its manifest, and a signing key beside it.
class BundleTrustTest : public ::testing::Test {
 public:
  // Builds a complete but unsigned bundle with no trusted key; trust() and sign() add those as a
  // test needs. The table tests call it again for each case, so it has to replace all that an
  // earlier call left. The order is fixed: all files first, then the manifest that records their
  // sizes and digests.
  void SetUp() override {
    auto d = ts::TempDir::Create("kv-bundle-trust");
    ASSERT_TRUE(d);
    // Replaces the folder of an earlier call, so each case starts in a new one with new keys.
    tmp_.emplace(std::move(*d));
    dir_ = *tmp_ / kArch;
    // The trusted keys and key pairs lie beside the bundle, not in it, where they would count as
    // files the manifest does not list.
    keys_ = *tmp_ / "keys";
    fs::create_directories(keys_);
    ts::WriteAll(dir_ + "/docker-28.0.0.tgz", std::string(300000, 'e'));
    ts::WriteAll(dir_ + "/docker-compose", "compose");
    ts::WriteAll(dir_ + "/registry", "registry");
    ts::WriteAll(dir_ + "/jq", "jq");
    ts::WriteAll(dir_ + "/images/nginx#1.26-alpine", std::string(200000, 'i'));
    // Ends up as the version of the first component in the manifest, and matches the name of the
    // engine archive above.
    config_.Docker.Version = "28.0.0";
    auto m = DescribeBundle(dir_, kArch, config_);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_TRUE(WriteManifest(dir_, *m));
    // Two unrelated pairs: release is the one tests put among the trusted keys, stranger is never
    // trusted and serves for a signature that is well formed but from the wrong key.
    ASSERT_TRUE(WriteKeyPair(*tmp_ / "release"));
    ASSERT_TRUE(WriteKeyPair(*tmp_ / "stranger"));
  }

  // Copies only the public half into the folder verify() loads. fs::copy_file throws if the target
  // exists, so a name can be trusted once per SetUp.
  void trust(const std::string& name) { fs::copy_file(*tmp_ / (name + ".pub"), keys_ + "/" + name + ".pub"); }
  // Signs the manifest as it is on disk now. An edit made afterwards leaves the signature
  // belonging to the older text, so a test that wants a valid one signs last.
  void sign(const std::string& name) { ASSERT_TRUE(SignBundle(dir_, *tmp_ / name)); }
  // Loads the keys anew on each call, so a key added or removed since the last one counts. If
  // loading fails, the test is marked failed and the check goes on without keys.
  BundleTrust verify(VerifyMode mode) {
    auto keys = LoadTrustedKeys(keys_, {});
    EXPECT_TRUE(keys) << (keys ? "" : keys.error().message());
    return VerifyBundle(dir_, kArch, {mode, keys.value_or(std::vector<TrustedKey>{}), 2});
  }
  // Rewrites the manifest through its parsed form, as a forger would.
  void editManifest(const std::function<void(BundleManifest&)>& edit) {
    // Only the manifest is rewritten. SHA256SUMS and an existing signature stay as they were, so
    // the signature no longer fits until sign() is called again.
    auto m = ParseManifest(ts::ReadAll(dir_ + "/" + kManifestFile));
    ASSERT_TRUE(m);
    edit(*m);
    ts::WriteAll(dir_ + "/" + kManifestFile, ManifestText(*m));
  }
  // Changes one bit and keeps the size, so only the content can give the change away. A second
  // call with the same offset restores the file, which the cache test uses. The offset must lie
  // within the file.
  void flipByte(const std::string& rel, std::size_t at) {
    std::string bytes = ts::ReadAll(dir_ + "/" + rel);
    bytes[at] ^= 1;
    ts::WriteAll(dir_ + "/" + rel, bytes);
  }

  std::string dir() const { return dir_; }
  std::string tmp() const { return tmp_->path(); }

  std::optional<ts::TempDir> tmp_;
  std::string dir_, keys_;
  kv::config::Config config_;
};

// Makes one text of the list, so that a search finds a message in whichever entry it stands, and a
// failed check can print them all.
std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

TEST_F(BundleTrustTest, ManifestListsEveryFileAndSumsAgree) {
  auto m = ParseManifest(ts::ReadAll(dir_ + "/" + kManifestFile));
  ASSERT_TRUE(m) << m.error().message();
  std::vector<std::string> paths;
  // The paths come out in byte order: docker-28 before docker-compose, as '2' sorts before 'c',
  // and images/ before jq. That makes jq the entry at index 3, which the checks below rely on.
  for (const auto& f : m->files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"docker-28.0.0.tgz", "docker-compose", "images/nginx#1.26-alpine", "jq",
                                             "registry"}));
  EXPECT_EQ(m->files[3].sha256, kv::utils::DigestHex(kv::utils::DigestKind::Sha256, "jq"));
  EXPECT_EQ(m->files[3].size, 2u);
  ASSERT_EQ(m->images.size(), 1u);
  // The archive's file name is split at the '#': nginx#1.26-alpine gives the name nginx and the
  // tag 1.26-alpine.
  EXPECT_EQ(m->images[0].name, "nginx");
  EXPECT_EQ(m->images[0].tag, "1.26-alpine");
  EXPECT_EQ(m->components[0].version, "28.0.0");
  // sha256sum -c reads what the manifest says.
  EXPECT_EQ(ts::ReadAll(dir_ + "/SHA256SUMS"), SumsText(*m));
  // The "_" fills $0 of the shell, so the folder arrives as $1. The cd is needed because the names
  // in SHA256SUMS are relative to the bundle's folder.
  auto check = ts::RunOutput("sh", {"-c", "cd \"$1\" && sha256sum -c --quiet SHA256SUMS", "_", dir_});
  EXPECT_TRUE(check) << (check ? "" : check.error().message());
  // Parsed and written again, the bytes are the same: a signature stays valid.
  EXPECT_EQ(ManifestText(*m), ts::ReadAll(dir_ + "/" + kManifestFile));
}

// One way to spoil a bundle that is otherwise complete, signed by release and trusted. The mode is
// part of the case, since some faults must be refused even where signature checks are off.
struct Tampering {
  const char* name;
  // Runs after trust() and sign(), so a case that changes the manifest and wants only its own
  // fault to count has to sign again.
  std::function<void(BundleTrustTest&)> setUp;  // in BundleTrustTest's terms, below
  VerifyMode mode;
  // Looked for as a part of the joined problems, so other problems that follow from the same
  // tampering do no harm.
  const char* named;  // what the refusal must say
};

using TamperedBundle = BundleTrustTest;

TEST_F(TamperedBundle, EachTamperingIsRefusedNamingTheFileOrReason) {
  const Tampering cases[] = {
      {"a byte of an image archive", [](auto& t) { t.flipByte("images/nginx#1.26-alpine", 100000); },
       VerifyMode::IfSigned, "x86_64/images/nginx#1.26-alpine does not match the manifest"},
      {"a byte of the engine archive", [](auto& t) { t.flipByte("docker-28.0.0.tgz", 5); }, VerifyMode::Never,
       "x86_64/docker-28.0.0.tgz does not match the manifest"},
      {"a byte of the signed manifest", [](auto& t) { t.flipByte(kManifestFile, 40); }, VerifyMode::IfSigned,
       "korvanta-bundle.json.sig does not verify with any trusted key"},
      {"an extra file", [](auto& t) { ts::WriteAll(t.dir() + "/images/extra#1", "x"); }, VerifyMode::IfSigned,
       "x86_64/images/extra#1 is not listed in the manifest"},
      {"a missing file", [](auto& t) { fs::remove(t.dir() + "/jq"); }, VerifyMode::IfSigned, "x86_64/jq is missing"},
      {"a manifest entry ../x",
       [](auto& t) {
         // The file really exists outside the bundle and has the seven bytes the entry claims, and
         // the manifest is signed again. That leaves the path itself as a reason for refusal, not
         // a missing file or a bad signature.
         ts::WriteAll(t.tmp() + "/x", "outside");
         t.editManifest([](BundleManifest& m) { m.files.push_back({"../x", 7, std::string(64, 'a')}); });
         t.sign("release");
       },
       VerifyMode::IfSigned, "the manifest lists '../x'"},
      {"an absolute manifest entry",
       [](auto& t) {
         // Not signed again, so the old signature fails as well; the case asks only that the
         // absolute path is among the problems.
         t.editManifest([](BundleManifest& m) { m.files.push_back({"/etc/passwd", 1, std::string(64, 'a')}); });
       },
       VerifyMode::Never, "the manifest lists '/etc/passwd'"},
      {"a link in place of a file",
       [](auto& t) {
         // The link leads to a file outside the bundle, and the refusal must speak of the kind of
         // file, not of a digest that does not match.
         fs::remove(t.dir() + "/jq");
         fs::create_symlink("/bin/true", t.dir() + "/jq");
       },
       VerifyMode::Never, "x86_64/jq is not a regular file"},
      {"a signature by an untrusted key", [](auto& t) { t.sign("stranger"); }, VerifyMode::IfSigned,
       "korvanta-bundle.json.sig does not verify with any trusted key"},
      {"a signature of another manifest",
       [](auto& t) {
         // The signature is genuine and by a trusted key, but made for the manifest before the
         // edit. The mode is Never: a signature that is present is still checked when there are
         // keys to check it with.
         const std::string sig = ts::ReadAll(t.dir() + "/" + kSignatureFile);
         t.editManifest([](BundleManifest& m) { m.tool = "0.0.0"; });
         ts::WriteAll(t.dir() + "/" + kSignatureFile, sig);
       },
       VerifyMode::Never, "korvanta-bundle.json.sig does not verify with any trusted key"},
      {"a truncated signature",
       [](auto& t) {
         // The first 40 of 64 bytes. The length is reported on its own, instead of as a signature
         // that fails to verify.
         const std::string sig = ts::ReadAll(t.dir() + "/" + kSignatureFile);
         ts::WriteAll(t.dir() + "/" + kSignatureFile, sig.substr(0, 40));
       },
       VerifyMode::IfSigned, "korvanta-bundle.json.sig is 40 bytes, not 64"},
      {"a truncated signature, no keys, never",
       [](auto& t) {
         // With the only key removed and the mode Never, nothing could verify the signature, yet
         // its length is still checked: 63 bytes are refused, where a whole signature under the
         // same conditions passes with a warning.
         fs::remove(t.keys_ + "/release.pub");
         const std::string sig = ts::ReadAll(t.dir() + "/" + kSignatureFile);
         ts::WriteAll(t.dir() + "/" + kSignatureFile, sig.substr(0, 63));
       },
       VerifyMode::Never, "korvanta-bundle.json.sig is 63 bytes, not 64"},
      {"unsigned with always", [](auto& t) { fs::remove(t.dir() + "/" + kSignatureFile); }, VerifyMode::Always,
       "the bundle is not signed, and the verify mode is always"},
      {"unsigned with keys configured", [](auto& t) { fs::remove(t.dir() + "/" + kSignatureFile); },
       VerifyMode::IfSigned, "the bundle is not signed, but trusted keys are configured"},
      {"a manifest for another architecture",
       [](auto& t) {
         // Signed again after the edit, so the signature is valid and the architecture is what
         // remains wrong.
         t.editManifest([](BundleManifest& m) { m.arch = "aarch64"; });
         t.sign("release");
       },
       VerifyMode::Always, "korvanta-bundle.json is for aarch64, not x86_64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an undamaged bundle, otherwise the faults of earlier ones would pile up and
    // a case could pass on the message of another. The bundle gtest set up before the test is
    // simply replaced.
    TearDown();
    SetUp();
    trust("release");
    sign("release");
    // Comes last, so the tampering hits a bundle that would have passed.
    c.setUp(*this);
    const BundleTrust t = verify(c.mode);
    EXPECT_FALSE(t.ok());
    EXPECT_NE(joined(t.problems).find(c.named), std::string::npos) << joined(t.problems);
  }
}

TEST_F(TamperedBundle, GoodBundlePassesInEachModeAndTellsWhy) {
  struct Case {
    const char* name;
    // Whether release signs the bundle, and whether its public key is in the folder of trusted
    // keys. The rows combine them freely to show that a signature without a key is not the same as
    // no signature.
    bool signedBundle, keyTrusted;
    VerifyMode mode;
    // Two separate results: ok says the bundle is accepted, valid that a trusted key confirmed the
    // signature. An unsigned bundle can be accepted with valid false.
    bool ok, valid;
    const char* warning;  // "" for none
  };
  // The last row is the one refusal: a signature is there, but no key can judge it. With IfSigned
  // that is a problem, while Never lets the same bundle through and warns that the signature was
  // not checked.
  const Case cases[] = {
      {"signed, trusted, always", true, true, VerifyMode::Always, true, true, ""},
      {"signed, trusted, if-signed", true, true, VerifyMode::IfSigned, true, true, ""},
      {"signed, trusted, never", true, true, VerifyMode::Never, true, true, "signature checks are off"},
      {"unsigned, no keys, if-signed", false, false, VerifyMode::IfSigned, true, false, "the bundle is not signed"},
      {"unsigned, no keys, never", false, false, VerifyMode::Never, true, false, "signature checks are off"},
      {"signed, no keys, never", true, false, VerifyMode::Never, true, false, "was not checked"},
      {"signed, no keys, if-signed", true, false, VerifyMode::IfSigned, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.keyTrusted) trust("release");
    if (c.signedBundle) sign("release");
    const BundleTrust t = verify(c.mode);
    EXPECT_EQ(t.ok(), c.ok) << joined(t.problems);
    EXPECT_EQ(t.signatureValid, c.valid);
    // Holds for each row, so the digest of the manifest is reported for a refused bundle and an
    // unsigned one too.
    EXPECT_EQ(t.manifestDigest, kv::utils::Sha256Digest(ts::ReadAll(dir() + "/" + kManifestFile)));
    if (c.valid) {
      // The "?" stands for a fingerprint that could not be computed, so such an error cannot pass
      // as equal to one left empty.
      EXPECT_EQ(t.keyFingerprint, kv::signing::Fingerprint(ts::ReadAll(tmp() + "/release.pub")).value_or("?"));
    }
    if (*c.warning) EXPECT_NE(joined(t.warnings).find(c.warning), std::string::npos) << joined(t.warnings);
  }
}

// A bundle made before manifests existed counts as unsigned: SHA256SUMS is
// the preflight's to check, and the mode decides.
TEST_F(BundleTrustTest, WithoutAManifestTheBundleIsUnsigned) {
  struct Case {
    const char* name;
    VerifyMode mode;
    // With Always the bundle is refused even though no key is trusted, so the outcome does not
    // hang on the keys alone.
    bool keyTrusted, ok;
    // Is a problem in the refused rows and a warning in the accepted ones, so the search below
    // goes through both lists joined together.
    const char* said;
  };
  const Case cases[] = {
      {"if-signed, no keys", VerifyMode::IfSigned, false, true, "x86_64 has no korvanta-bundle.json"},
      {"if-signed, keys", VerifyMode::IfSigned, true, false, "trusted keys are configured"},
      {"always", VerifyMode::Always, false, false, "the verify mode is always"},
      {"never", VerifyMode::Never, false, true, "signature checks are off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Only the manifest goes; the programs, the image and SHA256SUMS stay. No case signs the
    // bundle, so there is no signature file either.
    fs::remove(dir_ + "/" + kManifestFile);
    if (c.keyTrusted) trust("release");
    const BundleTrust t = verify(c.mode);
    EXPECT_FALSE(t.hasManifest);
    EXPECT_EQ(t.ok(), c.ok) << joined(t.problems);
    EXPECT_NE(joined(t.problems).append(joined(t.warnings)).find(c.said), std::string::npos)
        << joined(t.problems) << joined(t.warnings);
  }
}

TEST_F(BundleTrustTest, CacheSkipsUnchangedFilesAndNoticesAnyWrite) {
  // The state folder does not exist yet, so the verification has to create it along with the
  // record.
  const std::string cache = *tmp_ / "state/verified.json";
  // Mode Never and no keys, as only the hashing of the five listed files is of interest here.
  VerifyOptions o{VerifyMode::Never, {}, 1, cache};
  // Files written a moment ago are not recorded: their times could not show a second write in the same tick.
  EXPECT_EQ(VerifyBundle(dir_, kArch, o).filesHashed, 5u);
  // Again five: the first run came too soon after the files were written to record them. With the
  // window at zero below, files just written are recorded at once, and the test need not wait.
  EXPECT_EQ(VerifyBundle(dir_, kArch, o).filesHashed, 5u);
  o.racyWindow = std::chrono::nanoseconds(0);
  BundleTrust first = VerifyBundle(dir_, kArch, o);
  ASSERT_TRUE(first.ok()) << joined(first.problems);
  EXPECT_EQ(first.filesHashed, 5u);
  EXPECT_EQ(ts::ModeOf(cache), 0600u);

  BundleTrust second = VerifyBundle(dir_, kArch, o);
  EXPECT_TRUE(second.ok());
  // The counts add up to the five files of the manifest: now none is hashed and all come from the
  // record.
  EXPECT_EQ(second.filesHashed, 0u);
  EXPECT_EQ(second.filesFromCache, 5u);

  // Read but not written, as a dry run does: the record stays as it was.
  const std::string recorded = ts::ReadAll(cache);
  VerifyOptions readOnly = o;
  readOnly.recordCache = false;
  ts::WriteAll(dir_ + "/jq", "jq");  // the same bytes, a new change time
  // Only jq has a new change time, so one file is hashed and the other four come from the record.
  // The second call hashes it again, because the first was not allowed to note the result.
  EXPECT_EQ(VerifyBundle(dir_, kArch, readOnly).filesHashed, 1u);
  EXPECT_EQ(VerifyBundle(dir_, kArch, readOnly).filesHashed, 1u);
  EXPECT_EQ(ts::ReadAll(cache), recorded);
  // This run may write, so it hashes jq once more and records it. The check further down, where
  // only the image counts as changed, depends on that.
  EXPECT_EQ(VerifyBundle(dir_, kArch, o).filesHashed, 1u);

  // Same size, one byte changed, modification time put back: the change time still moves.
  struct stat before {};
  ASSERT_EQ(::stat((dir_ + "/images/nginx#1.26-alpine").c_str(), &before), 0);
  flipByte("images/nginx#1.26-alpine", 7);
  // Puts back the access and modification times seen before the flip. The change time cannot be
  // set this way, and the call itself moves it, so the record still notices the write.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/images/nginx#1.26-alpine").c_str(), times, 0), 0);
  BundleTrust third = VerifyBundle(dir_, kArch, o);
  EXPECT_FALSE(third.ok());
  // One file hashed, the damaged archive; the others are taken from the record even though the
  // bundle as a whole is refused.
  EXPECT_EQ(third.filesHashed, 1u);
  EXPECT_NE(joined(third.problems).find("images/nginx#1.26-alpine does not match"), std::string::npos);

  // A cache anyone could have written is not believed.
  flipByte("images/nginx#1.26-alpine", 7);
  // The second flip of byte 7 restored the archive. This run must pass and record it again, so
  // that the permissions changed next are the only reason left to hash anything.
  ASSERT_TRUE(VerifyBundle(dir_, kArch, o).ok());
  ::chmod(cache.c_str(), 0666);
  // All five are hashed although no file changed: once group and others may write to the record,
  // it is ignored as a whole.
  EXPECT_EQ(VerifyBundle(dir_, kArch, o).filesHashed, 5u);
}

// A manifest of many absent files, and a folder of many unlisted ones: the
// first few of each are named and the rest counted.
TEST_F(BundleTrustTest, ManyProblemsOfOneKindAreNamedAFewAndCounted) {
  // The signature plays no part here: none is made, and the verification below runs with Never and
  // without keys.
  editManifest([](BundleManifest& m) {
    for (int i = 0; i < 1000; ++i)
      m.files.push_back({.path = "images/absent#" + std::to_string(i), .size = 1, .sha256 = std::string(64, '0')});
  });
  for (int i = 0; i < 40; ++i) ts::WriteAll(dir_ + "/images/extra#" + std::to_string(i), "x");
  BundleTrust t = VerifyBundle(dir_, kArch, {VerifyMode::Never, {}, 1});
  ASSERT_FALSE(t.ok());
  // Five files of each kind are named and one line counts the rest: 1000 - 5 = 995 missing and 40
  // - 5 = 35 unlisted, about a dozen lines instead of more than a thousand.
  EXPECT_LT(t.problems.size(), 20u) << joined(t.problems);
  const std::string all = joined(t.problems);
  EXPECT_NE(all.find("is missing (the manifest lists it)"), std::string::npos) << all;
  EXPECT_NE(all.find("and 995 more files the manifest lists are missing"), std::string::npos) << all;
  EXPECT_NE(all.find("and 35 more files are not listed in the manifest"), std::string::npos) << all;
}

// A release process signs with openssl alone, and anyone checks ours with it.
TEST_F(BundleTrustTest, SignaturesMadeByOpensslVerifyAndOursVerifyWithOpenssl) {
  const std::string manifest = dir_ + "/" + kManifestFile, sig = dir_ + "/" + kSignatureFile;
  // Returns what openssl printed. A failed command marks the test as failed but does not end it,
  // as the assertion sits in the lambda.
  auto run = [](const std::vector<std::string>& args) {
    auto out = ts::RunOutput("openssl", args);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out.value_or("");
  };
  run({"genpkey", "-algorithm", "ed25519", "-out", *tmp_ / "ossl.pem"});
  // The public half goes straight into the folder of trusted keys, and it is the only key there
  // for the whole test.
  run({"pkey", "-in", *tmp_ / "ossl.pem", "-pubout", "-out", keys_ + "/ossl.pub"});
  // With -rawin openssl signs the file's bytes themselves, not a digest computed beforehand, so
  // both sides must work on exactly the bytes on disk.
  run({"pkeyutl", "-sign", "-rawin", "-inkey", *tmp_ / "ossl.pem", "-in", manifest, "-out", sig});
  BundleTrust t = verify(VerifyMode::Always);
  EXPECT_TRUE(t.ok()) << joined(t.problems);
  // The result names the file of the key that fitted, so an operator can tell which of several
  // trusted keys signed.
  EXPECT_EQ(t.keyPath, keys_ + "/ossl.pub");

  // Replaces openssl's signature with one by release. openssl is handed release.pub directly, so
  // its check succeeds although that key is not in the trusted folder.
  sign("release");
  EXPECT_NE(
      run({"pkeyutl", "-verify", "-pubin", "-inkey", *tmp_ / "release.pub", "-rawin", "-in", manifest, "-sigfile", sig})
          .find("Signature Verified Successfully"),
      std::string::npos);
  // Signed by a key this host does not trust (only ossl.pub is): refused.
  EXPECT_FALSE(verify(VerifyMode::Always).ok());
}

// The manifest records, for each archive, the image the install pushes for
// its name; a folder in images/ is one image, its files listed one by one.
TEST(BundleImages, TheRecordedDigestIsOfTheImageTheInstallChooses) {
  auto tmp = ts::TempDir::Create("kv-bundle-images");
  ASSERT_TRUE(tmp);
  const std::string dir = *tmp / kArch;
  const auto one = ts::MakeTestImage("bundle-one", 1), two = ts::MakeTestImage("bundle-two", 1);
  // Both images lie in one layout and differ in their tag. The name of the folder, not the order,
  // must decide: kv-app#2.0 means the second, which is index 1 in the digests WriteOciLayout
  // returns.
  const std::vector<ts::LayoutImage> refs = {{one, {{"org.opencontainers.image.ref.name", "1.0"}}},
                                             {two, {{"org.opencontainers.image.ref.name", "2.0"}}}};
  auto app = ts::WriteOciLayout(dir + "/images/kv-app#2.0", refs);
  ASSERT_TRUE(app) << app.error().message();
  // The same two images under a tag that neither has, for the case in which no image can be
  // chosen.
  ASSERT_TRUE(ts::WriteOciLayout(dir + "/images/kv-app#3.0", refs));
  // nginx's archive holds the unprivileged image, under the engine's name.
  auto nginx =
      ts::WriteOciLayout(dir + "/images/nginx#1.26",
                         {{two, {{"io.containerd.image.name", "docker.io/library/nginx-other:1.26"}}},
                          {one, {{"io.containerd.image.name", "docker.io/nginxinc/nginx-unprivileged:1.26"}}}});
  ASSERT_TRUE(nginx) << nginx.error().message();

  kv::config::Config config;
  auto m = DescribeBundle(dir, kArch, config);
  ASSERT_TRUE(m) << m.error().message();
  std::map<std::string, BundleImage> byFile;
  for (const auto& img : m->images) byFile[img.file] = img;
  // Three folders give three images, although each layout holds two, so the entries are counted by
  // archive and not by what is inside.
  ASSERT_EQ(byFile.size(), 3u);
  EXPECT_EQ(byFile["images/kv-app#2.0"].manifestDigest, (*app)[1]);
  EXPECT_EQ(byFile["images/kv-app#2.0"].layers, std::vector<std::string>{kv::utils::Sha256Digest(two.layers[0])});
  EXPECT_EQ(byFile["images/nginx#1.26"].manifestDigest, (*nginx)[1]);
  // No image of it is kv-app:3.0: the install refuses it, so none is recorded.
  EXPECT_EQ(byFile["images/kv-app#3.0"].manifestDigest, "");
  EXPECT_TRUE(byFile["images/kv-app#3.0"].layers.empty());
  // All files of the layout are listed, also those of the image that is not chosen: two images
  // with a config, a layer and a manifest each make six blobs.
  const auto listed = std::ranges::count_if(
      m->files, [](const BundleFile& f) { return f.path.starts_with("images/kv-app#2.0/blobs/sha256/"); });
  EXPECT_EQ(listed, 6);  // each image's config, layer and manifest
}

TEST(BundleManifestParse, RefusesMalformedDocumentsNamingTheField) {
  // Each document is spoiled in one place and otherwise has what the earlier checks ask for, so
  // the message must come from the field meant. The index in files[0] tells the reader of a long
  // manifest which entry is wrong.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "not a JSON object"},
      {R"({"format": 2, "arch": "x86_64", "files": []})", "bundle format 2"},
      {R"({"format": 1, "files": []})", "arch is missing"},
      {R"({"format": 1, "arch": "x86_64", "files": [{"path": "jq", "size": -1, "sha256": ""}]})",
       "files[0].size is missing or not a whole number"},
      {R"({"format": 1, "arch": "x86_64", "files": [{"path": "jq", "size": 1, "sha256": "ABC"}]})",
       "files[0].sha256 is not 64"},
  };
  for (const auto& [text, message] : cases) {
    auto m = ParseManifest(text);
    ASSERT_FALSE(m) << text;
    EXPECT_NE(m.error().message().find(message), std::string::npos) << m.error().message();
  }
}

TEST(BundleManifestPaths, OnlyPlainRelativeNamesStayInTheFolder) {
  // An empty result means the path is acceptable; otherwise the function returns the reason.
  for (const char* ok : {"jq", "images/a#1", "docker-28.0.0.tgz"}) EXPECT_EQ(UnsafeManifestPath(ok), "") << ok;
  // Covers more than paths that leave the folder: a//b has an empty part, ./jq is a second
  // spelling of jq, a backslash is refused, and images/ names no file. With one spelling per file,
  // names in the manifest can be compared as plain text.
  for (const char* bad : {"", "/etc/passwd", "../x", "images/../../x", "a//b", "./jq", "a\\b", "images/"})
    EXPECT_NE(UnsafeManifestPath(bad), "") << bad;
}

TEST(TrustedKeys, FolderAndNamedFilesAndTheirFaults) {
  auto d = ts::TempDir::Create();
  ASSERT_TRUE(d);
  ASSERT_TRUE(WriteKeyPair(*d / "a"));
  fs::create_directories(*d / "keys");
  fs::copy_file(*d / "a.pub", *d / "keys/a.pub");
  ts::WriteAll(*d / "keys/README", "not a key, not read");
  // One key from a folder of two files, so README is passed over without an error. If loading
  // failed, the fallback would have size 0 and the check would fail.
  EXPECT_EQ(LoadTrustedKeys(*d / "keys", {}).value_or(std::vector<TrustedKey>{}).size(), 1u);
  // A folder that does not exist means no keys and is not an error. The fallback holds one element
  // on purpose: a failed load would give size 1 and not pass as an empty list.
  EXPECT_EQ(LoadTrustedKeys(*d / "absent", {}).value_or(std::vector<TrustedKey>{{}}).size(), 0u);
  // A private key or a missing file named as trusted is a mistake to report, not to skip.
  EXPECT_FALSE(LoadTrustedKeys(*d / "keys", {*d / "a"}));
  EXPECT_FALSE(LoadTrustedKeys(*d / "keys", {*d / "nope.pub"}));
  // The private key may be read and written by its owner alone.
  EXPECT_EQ(ts::ModeOf(*d / "a"), 0600u);
  EXPECT_FALSE(WriteKeyPair(*d / "a")) << "an existing key is never replaced";
}

}  // namespace
