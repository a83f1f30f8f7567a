// The demo's mapping of request paths to files below its web folder: every
// way out of the folder is refused, files inside are found.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../examples/demo/WebFolder.h"

namespace {

std::string RealPath(const std::string& path) {
  char real[PATH_MAX];
  return ::realpath(path.c_str(), real) ? std::string(real) : std::string();
}

// A web folder with traps next to it:
//   base/secret.txt          outside
//   base/web2/secret.txt     a sibling whose name starts like the folder's
//   base/web/index.html, app.js, sub/page.html, empty/, .hidden
//   base/web/inside.html  -> index.html      (a link that stays inside)
//   base/web/escape.txt   -> ../secret.txt   (a link that leads out)
//   base/web/rootdir      -> /
//   base/web/twin         -> ../web2
class WebFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/demo-static.XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    m_base = templ;
    std::string web = m_base + "/web";
    ASSERT_EQ(::mkdir(web.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((web + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((web + "/empty").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((m_base + "/web2").c_str(), 0700), 0);
    for (const char* f : {"/secret.txt", "/web2/secret.txt", "/web/index.html", "/web/app.js",
                          "/web/sub/page.html", "/web/.hidden"})
      std::ofstream(m_base + f) << f;
    ASSERT_EQ(::symlink("index.html", (web + "/inside.html").c_str()), 0);
    ASSERT_EQ(::symlink("../secret.txt", (web + "/escape.txt").c_str()), 0);
    ASSERT_EQ(::symlink("/", (web + "/rootdir").c_str()), 0);
    ASSERT_EQ(::symlink("../web2", (web + "/twin").c_str()), 0);
    ASSERT_TRUE(m_web.Open(web));
  }
  void TearDown() override {
    if (!m_base.empty()) std::system(("rm -rf '" + m_base + "'").c_str());
  }

  std::string m_base;
  WebFolder m_web;
};

TEST_F(WebFolderTest, MapsFilesInsideAndRefusesEveryWayOut) {
  struct Case {
    const char* uri;
    WebFolder::Result result;
    const char* file;  // below base/web, for the found ones
  };
  const Case cases[] = {
      // Files inside.
      {"/", WebFolder::kFound, "index.html"},
      {"/index.html", WebFolder::kFound, "index.html"},
      {"/index.html?x=/../secret.txt#y", WebFolder::kFound, "index.html"},
      {"/sub/page.html", WebFolder::kFound, "sub/page.html"},
      {"//sub//page.html", WebFolder::kFound, "sub/page.html"},
      {"/%73ub/page%2Ehtml", WebFolder::kFound, "sub/page.html"},
      {"/inside.html", WebFolder::kFound, "index.html"},
      // No listing, nothing that is not a regular file.
      {"/sub", WebFolder::kNotFound, nullptr},
      {"/sub/", WebFolder::kNotFound, nullptr},
      {"/empty/", WebFolder::kNotFound, nullptr},
      {"/missing.html", WebFolder::kNotFound, nullptr},
      {"/.hidden", WebFolder::kNotFound, nullptr},
      {"/%2ehidden", WebFolder::kNotFound, nullptr},
      // Dot segments, plain and encoded, anywhere in the path.
      {"/../secret.txt", WebFolder::kBadRequest, nullptr},
      {"/..", WebFolder::kBadRequest, nullptr},
      {"/%2e%2e/secret.txt", WebFolder::kBadRequest, nullptr},
      {"/%2E%2e%2Fsecret.txt", WebFolder::kBadRequest, nullptr},
      {"/..%2fsecret.txt", WebFolder::kBadRequest, nullptr},
      {"/.%2e/secret.txt", WebFolder::kBadRequest, nullptr},
      {"/sub/../../secret.txt", WebFolder::kBadRequest, nullptr},
      {"/sub/%2e%2e/%2e%2e/secret.txt", WebFolder::kBadRequest, nullptr},
      {"/sub/./page.html", WebFolder::kBadRequest, nullptr},
      {"/..%5csecret.txt", WebFolder::kBadRequest, nullptr},
      {"/..\\secret.txt", WebFolder::kBadRequest, nullptr},
      // An overlong encoding of "." is just a name that does not exist.
      {"/%c0%ae%c0%ae/secret.txt", WebFolder::kNotFound, nullptr},
      // Symbolic links that lead out, also into a look-alike sibling.
      {"/escape.txt", WebFolder::kNotFound, nullptr},
      {"/rootdir/etc/passwd", WebFolder::kNotFound, nullptr},
      {"/rootdir/", WebFolder::kNotFound, nullptr},
      {"/twin/secret.txt", WebFolder::kNotFound, nullptr},
      // NUL and other control bytes, bad escapes.
      {"/index.html%00.png", WebFolder::kBadRequest, nullptr},
      {"/%00", WebFolder::kBadRequest, nullptr},
      {"/index%0a.html", WebFolder::kBadRequest, nullptr},
      {"/index.html%7f", WebFolder::kBadRequest, nullptr},
      {"/%zz", WebFolder::kBadRequest, nullptr},
      {"/%2", WebFolder::kBadRequest, nullptr},
      {"/%", WebFolder::kBadRequest, nullptr},
      // Targets that are not a path from the folder's root.
      {"index.html", WebFolder::kBadRequest, nullptr},
      {"http://host/index.html", WebFolder::kBadRequest, nullptr},
      {"*", WebFolder::kBadRequest, nullptr},
      {"", WebFolder::kBadRequest, nullptr},
  };
  for (const Case& c : cases) {
    std::string path = "unchanged";
    EXPECT_EQ(m_web.Map(c.uri, path), c.result) << c.uri;
    if (c.file)
      EXPECT_EQ(path, RealPath(m_base + "/web/" + c.file)) << c.uri;
    else
      EXPECT_EQ(path, "") << c.uri;
  }
  std::string path;
  EXPECT_EQ(m_web.Map(nullptr, path), WebFolder::kBadRequest);
}

TEST_F(WebFolderTest, OpensOnlyAFolder) {
  WebFolder other;
  std::string path;
  EXPECT_EQ(other.Map("/index.html", path), WebFolder::kBadRequest);  // not opened
  EXPECT_FALSE(other.Open(m_base + "/missing"));
  EXPECT_FALSE(other.Open(m_base + "/secret.txt"));
  EXPECT_FALSE(other.Open(""));
  // A folder reached through a link is taken by its real path.
  ASSERT_EQ(::symlink("web", (m_base + "/link").c_str()), 0);
  ASSERT_TRUE(other.Open(m_base + "/link/"));
  EXPECT_EQ(other.GetRoot(), RealPath(m_base + "/web"));
  EXPECT_EQ(other.Map("/app.js", path), WebFolder::kFound);
  EXPECT_EQ(path, RealPath(m_base + "/web/app.js"));
}

}  // namespace
