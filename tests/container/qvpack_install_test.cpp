// Catches an install that leaves out a tool or the launcher image, or
// changes the image on the way, and a qvpack that cannot find the image
// without --image where it was installed or built, or that packs some other
// file when there is none.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/container/test_util.h"

namespace {

using namespace qvtest;

const std::string kQvpack = QVPACK_PATH;

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path.empty());
    qvtest::MakeDir(tmp / "in");
    qvtest::ZipEntry setup = qvtest::DeflatedEntry("setup", "#!/bin/sh\nexit 0\n");
    setup.external_attributes = 0100755u << 16;
    WriteFile(tmp / "in/f0_001", qvtest::BuildZip({setup}));
  }

  RunResult Run(const std::vector<std::string>& argv) {
    std::vector<std::string> env = qvtest::CurrentEnv();
    qvtest::UnsetEnv(&env, "DESTDIR");  // would move the install elsewhere
    return RunProgram(argv[0], argv, env, tmp.path);
  }

  // The directory offset that packing wrote: the size of the image it used.
  std::string ImageSizeIn(const std::string& qvpack, const std::string& installer) {
    std::string listing = Run({qvpack, "list", installer}).out;
    size_t at = listing.find("directory offset: ");
    return at == std::string::npos ? "" : listing.substr(at + 18, listing.find('\n', at) - at - 18);
  }

  TempDir tmp;
};

#ifdef LAUNCHER_IMAGE
const std::string kImage = LAUNCHER_IMAGE;

TEST_F(InstallTest, InstalledQvpackPacksWithTheInstalledImage) {
  if (access(QV_BUILD_DIR, W_OK) != 0)
    GTEST_SKIP() << "cmake --install writes its manifest into " << QV_BUILD_DIR << ", which is not writable";
  const std::string prefix = tmp / "prefix";
  RunResult install = Run({CMAKE_COMMAND_PATH, "--install", QV_BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  for (const char* tool : {"/bin/qvpack", "/bin/kxunzip"}) {
    EXPECT_TRUE(Exists(prefix + tool)) << tool;
    EXPECT_EQ(qvtest::ModeOf(prefix + tool) & 0111, 0111u) << tool;
  }
  const std::string image = prefix + "/share/quorvane/setup.bin";
  EXPECT_EQ(ReadFile(image), ReadFile(kImage)) << "the image must be installed as built";
  EXPECT_EQ(qvtest::ModeOf(image) & 0111, 0111u);

  // Started as through PATH (a bare argv[0]), from another directory,
  // without --image.
  const std::string qvpack = prefix + "/bin/qvpack";
  std::vector<std::string> env = qvtest::CurrentEnv();
  qvtest::SetEnv(&env, "PATH", prefix + "/bin:/usr/bin:/bin");
  RunResult big = RunProgram(qvpack, {"qvpack", "big", "-o", "inst.bin", "in/f0_001"}, env, tmp.path);
  ASSERT_EQ(big.status, 0) << big.err;
  EXPECT_EQ(big.err, "");
  EXPECT_EQ(big.out, "qvpack big: wrote 'inst.bin': 1 member, " + std::to_string(qvtest::FileSize(tmp / "inst.bin")) +
                         " bytes in 1 volume, setup in 'f0_001'\n");
  EXPECT_EQ(ImageSizeIn(qvpack, "inst.bin"), std::to_string(qvtest::FileSize(image)));
  RunResult verify = Run({qvpack, "verify", "inst.bin"});
  EXPECT_EQ(verify.status, 0) << verify.out;

  // The image is found through the program's own file, not its name.
  qvtest::MakeDir(tmp / "elsewhere");
  ASSERT_EQ(symlink(qvpack.c_str(), (tmp / "elsewhere/qvpack").c_str()), 0);
  RunResult linked = Run({tmp / "elsewhere/qvpack", "big", "-o", "two.bin", "in/f0_001"});
  EXPECT_EQ(linked.status, 0) << linked.err;
  EXPECT_EQ(ImageSizeIn(qvpack, "two.bin"), std::to_string(qvtest::FileSize(image)));
}

TEST_F(InstallTest, BuiltQvpackPacksWithTheBuiltImage) {
  RunResult big = Run({kQvpack, "big", "-o", "inst.bin", "in/f0_001"});
  ASSERT_EQ(big.status, 0) << big.err;
  EXPECT_EQ(ImageSizeIn(kQvpack, "inst.bin"), std::to_string(qvtest::FileSize(kImage)));
}
#endif

TEST_F(InstallTest, QvpackWithoutAnImageNearbySaysWhereItLooked) {
  const std::string lone = tmp / "lone";
  qvtest::MakeDir(lone);
  qvtest::CopyFileTo(kQvpack, lone + "/qvpack", 0755);
  RunResult big = Run({lone + "/qvpack", "big", "-o", "inst.bin", "in/f0_001"});
  EXPECT_EQ(big.status, 2);
  EXPECT_EQ(big.out, "");
  EXPECT_EQ(big.err, "qvpack big: no --image given, and no launcher image at '" + lone +
                         "/../share/quorvane/setup.bin' or '" + lone + "/setup.bin'\n");
  EXPECT_FALSE(Exists(tmp / "inst.bin"));
}

}  // namespace
