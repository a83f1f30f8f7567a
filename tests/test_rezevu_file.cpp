// IWYFile: modes, permissions of created files, block reads and sizes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "REZevu/WYFile.h"
#include "REZevu/ZBError.h"
#include "TempDir.h"

namespace {

// The mask keeps the permission bits plus setuid, setgid and sticky. When stat fails the result
// lies above that mask, so a missing file equals no mode compared here.
unsigned int Permissions(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFFu;
}

// Mode 0600; Windows files carry ACLs instead, where it stands for a DACL
// that lets this user alone in.
bool IsMode0600(const std::string& path) {
#ifdef _WIN32
  return IsOwnerOnly(path);
#else
  return Permissions(path) == 0600u;
#endif
}

}  // namespace

TEST(IWYFile, CreatesWithTheGivenModeAndNeverWidensAnExistingOne) {
  if (UnderWine()) GTEST_SKIP() << "Wine ignores the security descriptor a file is created with";
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  std::string path = dir.File("secret");
  {
    IWYFile f;
    ASSERT_EQ(f.Open(path.c_str(), "a+", 0600), ZB_OK);
    EXPECT_EQ(f.Write("one\n", 4), 4);
  }
  EXPECT_TRUE(IsMode0600(path)) << std::oct << Permissions(path);

  {
    IWYFile f;
    // Opening an existing file with a wider mode leaves its mode alone.
    ASSERT_EQ(f.Open(path.c_str(), "a", 0666), ZB_OK);
    EXPECT_EQ(f.Write("two\n", 4), 4);
    EXPECT_EQ(f.Open(path.c_str(), "r"), ZB_E_STATE);
  }
  EXPECT_TRUE(IsMode0600(path)) << std::oct << Permissions(path);

  IWYFile f;
  // The file exists, so exclusive creation is refused, and with this code. The object stays closed
  // and the next line can open it.
  EXPECT_EQ(f.Open(path.c_str(), "wx", 0600), ZB_E_NOT_FOUND);
  ASSERT_EQ(f.Open(path.c_str(), "r"), ZB_OK);
  // Two appends of 4 bytes each; an Open that truncated would leave 4.
  EXPECT_EQ(f.GetLength(), 8);
  char buf[16] = {0};
  EXPECT_EQ(f.Read(buf, sizeof(buf)), 8);
  EXPECT_EQ(std::string(buf), "one\ntwo\n");
  EXPECT_EQ(f.Write("x", 1), ZB_E_WRITE);
}

TEST(IWYFile, ReadsBlocksSeeksAndRefusesWhatIsNoFile) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  std::string page(10000, 'p');
  // The 26-letter pattern makes a lost or repeated block visible: 4096 % 26 is 14, so the second
  // block starts with 'o', not 'a'.
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(WriteBytes(dir.File("page.html"), page));

  IWYFile* file = nullptr;
  ASSERT_EQ(IWYFile::FileCreate(file, 1), ZB_OK);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->Open(dir.File("page.html").c_str(), "r"), ZB_OK);
  EXPECT_EQ(file->GetLength(), 10000);
  std::string back;
  char block[4096];
  int n;
  while ((n = file->Read(block, sizeof(block))) > 0) back.append(block, static_cast<size_t>(n));
  // Zero is the end of the file; a negative code would also end the loop, so the two are told
  // apart here.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(back, page);
  EXPECT_EQ(file->Seek(9990), 9990);
  EXPECT_EQ(file->Read(block, sizeof(block)), 10);
  EXPECT_EQ(file->Seek(0), 0);
  EXPECT_EQ(file->Read(block, 3), 3);
  EXPECT_EQ(std::string(block, 3), "abc");
  IWYFile::FileDelete(file);
  EXPECT_EQ(file, nullptr);
  // The first call set the pointer to null, and deleting null is allowed.
  IWYFile::FileDelete(file);

  IWYFile f;
  EXPECT_EQ(f.Read(block, 1), ZB_E_STATE);
  EXPECT_EQ(f.GetLength(), ZB_E_STATE);
  EXPECT_EQ(f.Close(), ZB_E_STATE);
  EXPECT_EQ(f.Open(dir.File("missing").c_str(), "r"), ZB_E_NOT_FOUND);
  EXPECT_EQ(f.Open(dir.Path().c_str(), "r"), ZB_E_FAILED);
#ifdef _WIN32
  // A character device stands in for the pipe: Windows has no FIFO files.
  EXPECT_EQ(f.Open("NUL", "r"), ZB_E_FAILED);
#else
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  // On POSIX a plain blocking open of a FIFO for reading waits for a writer. None exists here, so
  // such an Open would hang the test instead of failing it.
  EXPECT_EQ(f.Open(dir.File("fifo").c_str(), "r"), ZB_E_FAILED);
#endif
  for (const char* bad : {"", "q", "rx", "r+z", "ww"})
    EXPECT_EQ(f.Open(dir.File("page.html").c_str(), bad), ZB_E_INVALID_ARG) << bad;
  EXPECT_EQ(f.Open(nullptr, "r"), ZB_E_INVALID_ARG);

  // "w" truncates; moving the object moves the descriptor.
  ASSERT_EQ(f.Open(dir.File("page.html").c_str(), "w"), ZB_OK);
  // The same object went through all the refused opens above and still opened, so a failed Open
  // leaves no state behind.
  IWYFile moved(std::move(f));
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(moved.GetLength(), 0);
  EXPECT_EQ(moved.Write("new", 3), 3);
  EXPECT_EQ(moved.GetLength(), 3);
}
