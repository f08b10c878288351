/*
 * Tests for the file helpers, each working in its own temporary folder. They cover existence
 * checks, listing order and filtering, partial listings after errors, tar content and metadata
 * read back through libarchive, and gzip output decoded with zlib. The tests also cover the rule
 * that a ".gz" name never holds an incomplete file.
 */
#include "baseutil/fileUtil/fileUtil.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>

#include "testing/testing.h"

namespace keel::baseutil::fileUtil {
namespace {

namespace fs = std::filesystem;
using keel::testing::ReadFile;
using keel::testing::TempDir;
using keel::testing::WriteFile;

// Each path is checked with both calls. A link to a file counts as a file because stat follows
// links. Missing paths, even below a missing folder, are false for both and raise no error.
TEST(Exists, TellsFilesFromFolders) {
  TempDir dir;
  WriteFile(dir / "a.txt", "x");
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "a.txt", dir / "link");
  struct Case {
    std::string Path;
    bool File, Dir;
  };
  const Case cases[] = {
      {(dir / "a.txt").string(), true, false},
      {(dir / "sub").string(), false, true},
      {(dir / "link").string(), true, false},
      {(dir / "missing").string(), false, false},
      {(dir / "missing/deeper").string(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    auto f = IsFileExists(c.Path);
    auto d = IsDirectoryExists(c.Path);
    // Both calls must return values rather than errors before the answers are compared.
    ASSERT_TRUE(f && d);
    EXPECT_EQ(*f, c.File);
    EXPECT_EQ(*d, c.Dir);
  }
  // A path through a regular file is neither, and no error either.
  auto through = IsFileExists((dir / "a.txt/x").string());
  EXPECT_FALSE(through);  // ENOTDIR is an error, not a missing path
}

TEST(GetFileList2, FiltersByPrefixAndSuffixInLexicalOrder) {
  TempDir dir;
  const fs::path m = dir / "LOG/2024/3";
  // These names test the filters. "2024-03-04-23" fails the prefix and "2024-03-05.tar" fails the
  // suffix.
  for (const char* name : {"2024-03-05-14.info.txt", "2024-03-05-14.info.txt.14-59-07.txt", "2024-03-05.tar",
                           "2024-03-04-23.info.txt", "2024-03-05-09.error.txt", "2024-03-05logtxt"}) {
    WriteFile(m / name, "x");
  }
  WriteFile(m / "2024-03-05-sub/2024-03-05-01.debug.txt", "x");
  WriteFile(m / "a/2024-03-05-02.warn.txt", "x");
  // A folder whose name matches both filters is still never listed itself.
  fs::create_directory(m / "2024-03-05-emptydir.txt");
  fs::create_symlink(m / "a", m / "2024-03-05-zlink.txt");  // listed, not followed

  const std::string root = m.string();
  FileList got = GetFileList2(root, "2024-03-05", "txt");
  ASSERT_FALSE(got.Err);
  // The expected order follows byte order within each folder: '-' sorts before '.' and 'l', and
  // '2' sorts before 'a'. The "-sub" folder's entry is expanded in place before "-zlink".
  const std::vector<std::string> want = {
      root + "/2024-03-05-09.error.txt",
      root + "/2024-03-05-14.info.txt",
      root + "/2024-03-05-14.info.txt.14-59-07.txt",
      root + "/2024-03-05-sub/2024-03-05-01.debug.txt",
      root + "/2024-03-05-zlink.txt",
      root + "/2024-03-05logtxt",
      root + "/a/2024-03-05-02.warn.txt",
  };
  EXPECT_EQ(got.Paths, want);

  FileList all = GetFileList2(root, "", "");
  // Nine paths: seven non-folder entries in the root, counting the link, plus one each in
  // "2024-03-05-sub" and "a". The empty folder adds nothing.
  EXPECT_EQ(all.Paths.size(), 9u);
}

TEST(GetFileList2, MissingFolderIsEmptyAndFine) {
  TempDir dir;
  FileList got = GetFileList2((dir / "nope").string(), "x", "txt");
  EXPECT_FALSE(got.Err);
  EXPECT_TRUE(got.Paths.empty());
  WriteFile(dir / "file", "x");
  // A regular file given as the root also gives an empty list and no error.
  got = GetFileList2((dir / "file").string(), "", "");
  EXPECT_FALSE(got.Err);
  EXPECT_TRUE(got.Paths.empty());
}

TEST(GetFileList2, StopsWithThePartialListOnAnUnreadableFolder) {
  // Permission bits do not stop root, so the failure cannot be produced when running as root.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir dir;
  WriteFile(dir / "a.txt", "x");
  WriteFile(dir / "b/c.txt", "x");
  WriteFile(dir / "z.txt", "x");
  // With no permissions, opening "b" fails. The walk has already gathered "a.txt" and never
  // reaches "z.txt".
  fs::permissions(dir / "b", fs::perms::none);
  FileList got = GetFileList2(dir.Path().string(), "", "");
  // Permissions are restored so the temporary folder can be removed afterwards.
  fs::permissions(dir / "b", fs::perms::owner_all);
  ASSERT_TRUE(got.Err);
  EXPECT_NE(got.Err->Message.find("Permission denied"), std::string::npos) << got.Err->Message;
  EXPECT_EQ(got.Paths, std::vector<std::string>{(dir / "a.txt").string()});
}

// A folder chain deeper than a path can name: the walk cannot examine what
// lies below, whoever runs the test.
TEST(GetFileList2, StopsWithThePartialListWhenAPathIsTooLong) {
  TempDir dir;
  WriteFile(dir / "a.txt", "x");
  WriteFile(dir / "z.txt", "x");
  const std::string name(200, 'd');
  constexpr int kDepth = 25;  // 25 * 201 bytes > PATH_MAX
  // The chain is built with descriptor-relative calls, because no full path could name its deeper
  // levels.
  int fd = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::vector<int> fds = {fd};
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(mkdirat(fds.back(), name.c_str(), 0755), 0);
    const int next = openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(next, 0);
    fds.push_back(next);
  }
  const int leaf = openat(fds.back(), "deep.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(leaf, 0);
  close(leaf);

  // "a.txt" sorts before the "d" chain and is gathered. The walk then fails once a path grows too
  // long, so "z.txt" is never reached.
  FileList got = GetFileList2(dir.Path().string(), "", "txt");
  ASSERT_TRUE(got.Err);
  EXPECT_NE(got.Err->Message.find("File name too long"), std::string::npos) << got.Err->Message;
  EXPECT_EQ(got.Paths, std::vector<std::string>{(dir / "a.txt").string()});

  // Remove the chain from the bottom up, since no path can name its end.
  unlinkat(fds.back(), "deep.txt", 0);
  // Each level's descriptor is closed, and then that folder is removed through its parent's
  // descriptor.
  for (int i = kDepth; i > 0; --i) {
    close(fds[i]);
    EXPECT_EQ(unlinkat(fds[i - 1], name.c_str(), AT_REMOVEDIR), 0);
  }
  close(fds[0]);
}

// The fields of one archive entry as read back, used to check what Tar stored.
struct TarEntry {
  std::string Name;
  std::string Content;
  int Mode;
  time_t Mtime;
  int64_t Uid, Gid;
  std::string Uname;
};

// Reads with the tar format only and checks that every entry is ustar. A missing owner name reads
// as "".
std::vector<TarEntry> ReadTar(const fs::path& path) {
  std::vector<TarEntry> out;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    EXPECT_EQ(archive_format(a), ARCHIVE_FORMAT_TAR_USTAR);
    TarEntry t{archive_entry_pathname(e),
               "",
               static_cast<int>(archive_entry_perm(e)),
               archive_entry_mtime(e),
               archive_entry_uid(e),
               archive_entry_gid(e),
               archive_entry_uname(e) ? archive_entry_uname(e) : ""};
    char buf[4096];
    // Appends data until archive_read_data returns 0 at the end of the entry, or a negative value
    // on error.
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) t.Content.append(buf, n);
    out.push_back(std::move(t));
  }
  archive_read_free(a);
  return out;
}

TEST(Tar, PacksRegularFilesByBaseName) {
  TempDir dir;
  WriteFile(dir / "x/one.txt", "first file\n");
  // Two sources share the base name "one.txt" from different folders, so the archive holds two
  // entries with that name.
  WriteFile(dir / "y/one.txt", "same base name");
  std::string big(300000, 'b');
  WriteFile(dir / "big.txt", big);
  // These permissions give mode 0640, which the archive must carry unchanged.
  fs::permissions(dir / "big.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // 1.6 s past a whole second rounds up; 1.4 s rounds down.
  const timespec times1[2] = {{0, UTIME_OMIT}, {1700000000, 600000000}};
  const timespec times2[2] = {{0, UTIME_OMIT}, {1700000000, 400000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "x/one.txt").c_str(), times1, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "y/one.txt").c_str(), times2, 0), 0);

  const std::string target = (dir / "out.tar").string();
  WriteFile(target, std::string(100000, 'o'));  // an existing target is emptied
  // The folder and the missing path are skipped. That leaves three entries, in the order given.
  auto r = Tar({(dir / "x/one.txt").string(), (dir / "x").string(), (dir / "missing.txt").string(),
                (dir / "y/one.txt").string(), (dir / "big.txt").string()},
               target);
  ASSERT_TRUE(r) << r.error().Message;
  const auto entries = ReadTar(target);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Name, "one.txt");
  EXPECT_EQ(entries[0].Content, "first file\n");
  EXPECT_EQ(entries[0].Mtime, 1700000001);
  EXPECT_EQ(entries[1].Name, "one.txt");
  EXPECT_EQ(entries[1].Content, "same base name");
  EXPECT_EQ(entries[1].Mtime, 1700000000);
  EXPECT_EQ(entries[2].Name, "big.txt");
  EXPECT_EQ(entries[2].Content, big);
  EXPECT_EQ(entries[2].Mode, 0640);
  for (const auto& e : entries) {
    EXPECT_EQ(e.Uid, 0);
    EXPECT_EQ(e.Gid, 0);
    EXPECT_EQ(e.Uname, "");
  }
  // Tar blocks are 512 bytes, and the archive must end on a block boundary.
  EXPECT_EQ(fs::file_size(target) % 512, 0u);
}

TEST(Tar, RefusesAFifoInsteadOfWaitingForAWriter) {
  TempDir dir;
  WriteFile(dir / "a.txt", "x");
  // The FIFO has no writer. Opening it non-blocking returns at once, and the regular-file check
  // then rejects it.
  ASSERT_EQ(mkfifo((dir / "pipe.log").c_str(), 0644), 0);
  auto r = Tar({(dir / "a.txt").string(), (dir / "pipe.log").string()}, (dir / "out.tar").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "open " + (dir / "pipe.log").string() + ": not a regular file");
}

TEST(Tar, ReportsAnUncreatableTarget) {
  TempDir dir;
  WriteFile(dir / "a.txt", "x");
  // Opening the target fails before any source is read.
  auto r = Tar({(dir / "a.txt").string()}, (dir / "no/such/dir/out.tar").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "open " + (dir / "no/such/dir/out.tar").string() + ": No such file or directory");
}

// Decodes a gzip stream. 15 plus 16 asks zlib to expect the gzip wrapper. The fixed 1 MiB output
// buffer must hold the whole content being tested.
std::string Gunzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(Gzip, WritesBesideTheSourceWithTheHeaderNamingIt) {
  TempDir dir;
  const fs::path src = dir / "LOG/2024/3/2024-03-05.tar";
  std::string content;
  for (int i = 0; i < 5000; ++i) content += "line " + std::to_string(i) + "\n";
  WriteFile(src, content);
  // An empty target means the output goes into the source's own folder.
  auto r = Gzip(src.string(), "");
  ASSERT_TRUE(r) << r.error().Message;
  const std::string gz = ReadFile(dir / "LOG/2024/3/2024-03-05.tar.gz");
  ASSERT_GT(gz.size(), 30u);
  // ID, deflate, FNAME flag only, mtime 0, (XFL), OS 255, then the name.
  EXPECT_EQ(gz.substr(0, 8), std::string("\x1f\x8b\x08\x08\x00\x00\x00\x00", 8));
  EXPECT_EQ(static_cast<unsigned char>(gz[9]), 255);
  // Fifteen bytes: the fourteen characters of the name plus its terminating zero.
  EXPECT_EQ(gz.substr(10, 15), std::string("2024-03-05.tar\0", 15));
  EXPECT_EQ(Gunzip(gz), content);
  EXPECT_TRUE(fs::exists(src));
}

TEST(Gzip, TargetNamesTheOutputFolder) {
  TempDir dir;
  WriteFile(dir / "in/data.bin", "");
  fs::create_directory(dir / "out");
  // An empty source still gives a valid archive that decodes to "".
  ASSERT_TRUE(Gzip((dir / "in/data.bin").string(), (dir / "out").string()));
  EXPECT_EQ(Gunzip(ReadFile(dir / "out/data.bin.gz")), "");

  auto missing = Gzip((dir / "in/none").string(), "");
  ASSERT_FALSE(missing);
  // The error names the source, because the source is opened before any output exists.
  EXPECT_EQ(missing.error().Message, "open " + (dir / "in/none").string() + ": No such file or directory");
  EXPECT_FALSE(Gzip((dir / "in/data.bin").string(), (dir / "no-folder").string()));
}

// The ".gz" name only ever holds a complete archive: the output is written
// under a ".part" name first (a killed run leaves that, never a short
// ".gz"), and a failure leaves neither name behind.
TEST(Gzip, PublishesOnlyACompleteArchive) {
  TempDir dir;
  const fs::path src = dir / "2024-03-05.tar";
  const fs::path gz = dir / "2024-03-05.tar.gz";
  const fs::path part = dir / "2024-03-05.tar.gz.part";
  WriteFile(src, "the day's entries");
  // A stale ".part" file left by a killed run is overwritten, then renamed away.
  WriteFile(part, "the start of an archive cut short by a kill");
  ASSERT_TRUE(Gzip(src.string(), ""));
  EXPECT_EQ(Gunzip(ReadFile(gz)), "the day's entries");
  EXPECT_FALSE(fs::exists(part));

  fs::remove(gz);
  // A folder under the ".part" name makes opening the output fail. The partly made output cannot
  // be unlinked, so the test removes it itself.
  fs::create_directory(part);  // the output cannot be created
  auto r = Gzip(src.string(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "open " + part.string() + ": Is a directory");
  EXPECT_FALSE(fs::exists(gz));
  fs::remove(part);

  fs::remove(src);
  // Opening a folder for reading succeeds, but reading it fails after the ".part" file was
  // created. Gzip then deletes that file.
  fs::create_directory(src);  // the source cannot be read after the output was opened
  ASSERT_FALSE(Gzip(src.string(), ""));
  EXPECT_FALSE(fs::exists(gz));
  EXPECT_FALSE(fs::exists(part));
}

TEST(DeleteFile, RemovesAndIgnoresFailures) {
  TempDir dir;
  WriteFile(dir / "a", "x");
  DeleteFile((dir / "a").string());
  EXPECT_FALSE(fs::exists(dir / "a"));
  // Deleting a file that is already gone reports nothing and does not throw.
  DeleteFile((dir / "a").string());  // no error to report
}

}  // namespace
}  // namespace keel::baseutil::fileUtil
