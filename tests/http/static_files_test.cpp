/*
 * Builds a small page directory on disk, loads it with StaticFiles::Load, and checks which request
 * paths yield a file, with what body and content type. The fixture lays out the tree anew before
 * each test that uses it, mixing three servable files with hidden entries, symlinks and a FIFO.
 * One test looks paths up in a successful load, another expects Load to fail with a telling
 * message, and the last checks the extension mapping without touching the disk.
 */
#include "http/static_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "private_tmpdir.hpp"

namespace tavrel::http {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // test calls Load. A failed open or write goes unreported here.
    std::ofstream(path, std::ios::binary) << text;
}

// A built page with the things a directory may also hold that must never be served.
class PageDir : public ::testing::Test {
  protected:
    void SetUp() override {
        write(root() / "index.html", "<!doctype html>");
        write(root() / "app.js", "console.log(1)");
        write(root() / "assets/app.css", "body{}");
        write(root() / ".env", "SECRET=1");
        write(root() / ".git/config", "[core]");
        write(outside_.path() + "/secret.txt", "outside");
        fs::create_symlink(outside_.path() + "/secret.txt", root() / "linked.txt");
        fs::create_directory_symlink(outside_.path(), root() / "linked-dir");
        // Opening a FIFO for reading normally blocks until a writer appears, so a loader that
        // opened it like a file could hang. The .js name means that the extension alone can't rule
        // it out.
        ASSERT_EQ(::mkfifo((root() / "pipe.js").c_str(), 0600), 0);
    }
    // The directory itself comes into being with the first write() in SetUp, which creates missing
    // parents.
    fs::path root() const { return fs::path(page_.path()) / "page"; }

    testing::PrivateTmpDir outside_{"static-outside"};
    testing::PrivateTmpDir page_{"static-page"};
};

TEST_F(PageDir, ServesOnlyTheRegularFilesInsideTheTree) {
    auto loaded = StaticFiles::Load(root());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    const StaticFiles& files = loaded.value();
    struct Case {
        std::string path;
        const char* body;  // null: not served
        std::string type = {};
    };
    const Case cases[] = {
        {"", "<!doctype html>", "text/html; charset=utf-8"},
        {"index.html", "<!doctype html>", "text/html; charset=utf-8"},
        {"app.js", "console.log(1)", "text/javascript; charset=utf-8"},
        {"assets/app.css", "body{}", "text/css; charset=utf-8"},
        {"assets/", nullptr},
        {"assets", nullptr},
        {".env", nullptr},
        {".git/config", nullptr},
        {"linked.txt", nullptr},
        {"linked-dir/secret.txt", nullptr},
        {"pipe.js", nullptr},
        {"../static-outside/secret.txt", nullptr},
        {"/app.js", nullptr},
        {"./app.js", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const StaticFiles::File* file = files.Find(c.path);
        if (c.body == nullptr) {
            EXPECT_EQ(file, nullptr);
            continue;
        }
        // Stops the test on a null pointer, since the next checks dereference it.
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->body, c.body);
        EXPECT_EQ(file->contentType, c.type);
    }
    // Four paths in the table are served, but "" and "index.html" share one file, so three are
    // counted.
    EXPECT_EQ(files.fileCount(), 3u);
    EXPECT_EQ(files.totalBytes(), 15u + 14u + 6u);
}

TEST_F(PageDir, RefusesWhatPassesABoundOrIsNoPage) {
    struct Case {
        std::string name;
        fs::path directory;
        StaticFiles::Limits limits;
        std::string error;  // a part of the message
    };
    const fs::path noIndex = root() / "assets";
    // index.html has 15 bytes, one over this limit, while app.js has exactly 14. In the next row
    // the three files add up to 35 bytes, over 30.
    const Case cases[] = {
        {"file", root(), {.maxFileBytes = 14}, "larger than 14 bytes"},
        {"total", root(), {.maxTotalBytes = 30}, "more than 30 bytes in all"},
        {"count", root(), {.maxFiles = 2}, "more than 2 files"},
        {"missing", root() / "nothing", {}, "No such file or directory"},
        {"not a page", noIndex, {}, "no index.html"},
        {"a file", root() / "app.js", {}, "not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = StaticFiles::Load(c.directory, c.limits);
        ASSERT_FALSE(loaded.ok());
        EXPECT_NE(loaded.error().message.find(c.error), std::string::npos)
            << loaded.error().message;
    }
}

TEST(ContentType, ByExtension) {
    EXPECT_EQ(ContentTypeFor("a/b.mjs"), "text/javascript; charset=utf-8");
    // The last extension decides, so this is a .map file and not a script.
    EXPECT_EQ(ContentTypeFor("app.js.map"), "application/json");
    EXPECT_EQ(ContentTypeFor("icon.svg"), "image/svg+xml");
    EXPECT_EQ(ContentTypeFor("README"), "application/octet-stream");
    // A leading dot starts a hidden file's name, not an extension, so the fallback type applies.
    EXPECT_EQ(ContentTypeFor(".js"), "application/octet-stream");
}

}  // namespace
}  // namespace tavrel::http
