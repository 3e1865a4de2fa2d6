// Serving files: ranges, If-Modified-Since, and what may not be served.
#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>

#include "TestSupport.h"
#include "httpserver/Codecs.h"
#include "httpserver/HttpFileHandler.h"
#include "httpserver/MemoryStream.h"
#include "httpserver/RequestRecord.h"

namespace qrl {
namespace {

constexpr std::time_t kModified = 1700000000;  // 2023-11-14T22:13:20Z

// Fixture whose document root "www" holds a plain file, a nested page, a dot file and two
// symlinks: one resolving outside the root and one resolving inside it. The handler is registered
// at "/", so every request path reaches it.
class FileHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root.file("www/sub"));
    test::writeFile(root.file("www/digits.txt"), "0123456789");
    test::writeFile(root.file("www/sub/page.html"), "<p>hi</p>");
    test::writeFile(root.file("www/.htpasswd"), "secret");
    test::writeFile(root.file("outside.txt"), "outside");
    // The link lies inside "www" but its target does not, so refusing it shows the handler judges
    // the resolved target, not the link's own location.
    std::filesystem::create_symlink(root.file("outside.txt"), root.file("www/escape.txt"));
    std::filesystem::create_symlink(root.file("www/sub/page.html"), root.file("www/link.html"));
    // Fixing access and modification times to kModified makes the Last-Modified header and the
    // If-Modified-Since comparisons below predictable.
    const utimbuf times{kModified, kModified};
    ::utime(root.file("www/digits.txt").c_str(), &times);
    context.host = "localhost";
    context.handlers.add("/", &handler);
  }

  // The whole answer to a request for `path` with the extra header lines.
  std::string get(const std::string& path, const std::string& headers = "", const std::string& method = "GET") {
    test::MemoryStream stream(method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n");
    request_rec request(stream, "127.0.0.1", context);
    request.answer();
    return stream.output;
  }

  test::TempDir root;
  // Declared after root, so the temporary directory exists before root.file("www") is evaluated;
  // reordering these members would break that.
  HttpFileHandler handler{root.file("www")};
  ServerContext context;
};

std::string statusLine(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

std::string bodyOf(const std::string& answer) {
  // The +4 skips the blank line "\r\n\r\n" that ends the head; an answer without a body yields an
  // empty string.
  return answer.substr(answer.find("\r\n\r\n") + 4);
}

TEST_F(FileHandlerTest, ServesWholeFilesAndSatisfiableRanges) {
  const std::string whole = get("/digits.txt");
  EXPECT_EQ(statusLine(whole), "HTTP/1.1 200 OK");
  EXPECT_NE(whole.find("Content-Type: text/plain\r\nContent-Length: 10\r\n"), std::string::npos);
  EXPECT_NE(whole.find("Last-Modified: 2023-11-14T22:13:20Z\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(whole), "0123456789");

  // A range whose end passes the last byte (index 9), a reversed range and the suffix form
  // "bytes=-3" are not satisfiable here, so the whole file comes back with 200 instead of a 416.
  const struct {
    const char* range;
    const char* status;
    const char* contentRange;
    const char* body;
  } cases[] = {
      {"bytes=2-4", "HTTP/1.1 206 Partial Content", "bytes 2-4/10", "234"},
      {"bytes=7-", "HTTP/1.1 206 Partial Content", "bytes 7-9/10", "789"},
      {"bytes=9-9", "HTTP/1.1 206 Partial Content", "bytes 9-9/10", "9"},
      {"bytes=4-12", "HTTP/1.1 200 OK", nullptr, "0123456789"},
      {"bytes=5-3", "HTTP/1.1 200 OK", nullptr, "0123456789"},
      {"bytes=-3", "HTTP/1.1 200 OK", nullptr, "0123456789"},
  };
  for (const auto& c : cases) {
    const std::string answer = get("/digits.txt", std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(statusLine(answer), c.status) << c.range;
    EXPECT_EQ(bodyOf(answer), c.body) << c.range;
    if (c.contentRange != nullptr) {
      EXPECT_NE(answer.find(std::string("Content-Range: ") + c.contentRange + "\r\n"), std::string::npos) << c.range;
    }
  }
  EXPECT_NE(get("/sub/page.html").find("Content-Type: text/html\r\n"), std::string::npos);
}

TEST_F(FileHandlerTest, IfModifiedSinceAnswers304UnlessTheFileIsNewer) {
  // Both the RFC date and the ISO form are accepted; a date equal to the modification time or
  // later gives 304, while one second earlier gives 200.
  EXPECT_EQ(statusLine(get("/digits.txt", "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n")),
            "HTTP/1.1 304 Not modified");
  EXPECT_EQ(statusLine(get("/digits.txt", "If-Modified-Since: 2023-11-15T00:00:00\r\n")), "HTTP/1.1 304 Not modified");
  EXPECT_EQ(statusLine(get("/digits.txt", "If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n")), "HTTP/1.1 200 OK");
}

// Directories, including the root itself, dot files and links leading out of the root answer 403;
// absent paths, and paths that continue below a plain file, answer 404.
TEST_F(FileHandlerTest, RefusesWhatMayNotBeServed) {
  const struct {
    const char* path;
    const char* status;
  } cases[] = {
      {"/", "HTTP/1.1 403 Forbidden"},
      {"/sub", "HTTP/1.1 403 Forbidden"},
      {"/.htpasswd", "HTTP/1.1 403 Forbidden"},
      {"/escape.txt", "HTTP/1.1 403 Forbidden"},
      {"/missing.txt", "HTTP/1.1 404 Not found"},
      {"/digits.txt/more", "HTTP/1.1 404 Not found"},
      {"/../outside.txt", "HTTP/1.1 404 Not found"},  // ".." is folded away by the request layer
      {"/link.html", "HTTP/1.1 200 OK"},              // a link that stays inside the root
  };
  for (const auto& c : cases) EXPECT_EQ(statusLine(get(c.path)), c.status) << c.path;
  // The file handler accepts only reading methods, so POST to an existing file gets 405.
  EXPECT_EQ(statusLine(get("/digits.txt", "", "POST")), "HTTP/1.1 405 Method not allowed");
}

}  // namespace
}  // namespace qrl
