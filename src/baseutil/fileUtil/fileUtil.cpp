/*
 * File helpers for the log archive step, built on POSIX calls, libarchive and zlib. GetFileList2
 * walks a folder tree with an explicit stack of sorted name lists and gathers the non-folder
 * entries whose base names match. Tar streams each regular source file into a ustar archive in
 * fixed-size chunks. Gzip has GzipFile compress into a ".part" file and sync it, then renames it
 * to the final ".gz" name and syncs the folder. Every error is returned as an Error value, mostly
 * in the form "<op> <path>: <strerror>". Descriptors are closed by Fd on every return path.
 */
#include "baseutil/fileUtil/fileUtil.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace keel::baseutil::fileUtil {

namespace {

// Buffer size shared by Tar's read loop and by GzipFile's input and output buffers.
constexpr std::size_t kCopyChunk = 64 * 1024;
constexpr std::string_view kPartSuffix = ".part";  // Gzip's output until it is complete

// Error texts of our own (the others are the platform's and the codecs').
constexpr std::string_view kNoMemory = ": out of memory";
constexpr std::string_view kShrank = ": file shrank while it was archived";
constexpr std::string_view kNotRegular = ": not a regular file";

// "<op> <path>: <strerror>", the form of the platform's path errors.
Error pathError(std::string_view op, std::string_view path, int err) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += std::strerror(err);
  return Error{std::move(m)};
}

// Trailing slashes are dropped before taking the last component: "a/b//" gives "b", "file" gives
// "file", and "/" gives "".
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Examples: "a/b/" gives "a", "b" gives ".", and "/x" gives "/".
std::string dirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Adds a slash only when dir is non-empty and lacks one, so join("", "x") is "x" and join("d/",
// "x") is "d/x".
std::string join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's error (0 when fine).
  int close() {
    // fd_ is set to -1 before closing, so the destructor does not close the descriptor a second
    // time.
    const int fd = fd_;
    fd_ = -1;
    return (fd >= 0 && ::close(fd) != 0) ? errno : 0;
  }

 private:
  int fd_;
};

// stat follows symbolic links. A missing path (ENOENT) is false for both callers. Any other stat
// failure, such as ENOTDIR, is returned as an error. An existing path is true for exactly one
// value of wantDir.
Expected<bool> exists(const std::string& path, bool wantDir) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Unexpected(pathError("stat", path, errno));
  }
  return S_ISDIR(st.st_mode) == wantDir;
}

// Loops over short writes and retries on EINTR. err is set only when it returns false.
bool writeAll(int fd, const char* data, std::size_t size, int& err) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Retries only on EINTR. Returns 0 at end of file, or -1 with errno left set by read.
ssize_t readSome(int fd, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Names of one folder in lexical byte order.
Expected<std::vector<std::string>> readDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Unexpected(pathError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on error. Only a non-zero errno tells them apart, so
  // errno is cleared before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // errno is captured before closedir, which could overwrite it.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Unexpected(pathError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

// Falls back to a fixed text when libarchive has no message for the error.
Error archiveError(archive* a) {
  const char* s = archive_error_string(a);
  return Error{s != nullptr ? s : "archive error"};
}

}  // namespace

Expected<bool> IsFileExists(const std::string& path) { return exists(path, false); }

Expected<bool> IsDirectoryExists(const std::string& path) { return exists(path, true); }

FileList GetFileList2(const std::string& path, std::string_view prefix, std::string_view suffix) {
  FileList out;
  // A stat error stops here with an error. A missing path or a non-folder yields an empty list and
  // no error.
  auto isDir = IsDirectoryExists(path);
  if (!isDir) {
    out.Err = std::move(isDir.error());
    return out;
  }
  if (!*isDir) return out;

  // Depth-first over an explicit stack of open folders, so that a deep tree
  // cannot exhaust the thread's stack.
  struct Level {
    std::string Dir;
    std::vector<std::string> Names;
    // Index of the next name in Names still to be examined.
    std::size_t Next = 0;
  };
  std::vector<Level> stack;
  auto root = readDirNames(path);
  if (!root) {
    out.Err = std::move(root.error());
    return out;
  }
  stack.push_back(Level{path, std::move(*root)});
  while (!stack.empty()) {
    // top and name refer into stack. After push_back reallocates they must not be used, which is
    // why the folder branch continues at once.
    Level& top = stack.back();
    if (top.Next == top.Names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = top.Names[top.Next++];
    std::string full = join(top.Dir, name);
    struct stat st {};
    // lstat does not follow links, so a link to a folder counts as a non-folder entry and is
    // listed without being descended.
    if (::lstat(full.c_str(), &st) != 0) {
      // A name removed or renamed since its folder was read is no longer
      // below `path`: it is left out, not a failure. (The log archive step
      // lists a month folder while the writers rotate today's files in
      // it; failing there left the previous day unpacked.)
      if (errno == ENOENT) continue;
      out.Err = pathError("lstat", full, errno);
      return out;
    }
    if (S_ISDIR(st.st_mode)) {
      auto names = readDirNames(full);
      if (!names) {
        out.Err = std::move(names.error());
        return out;
      }
      stack.push_back(Level{std::move(full), std::move(*names)});
      continue;
    }
    // The filters compare base names only and apply only to non-folders. Folders are descended
    // whatever their names are. For example, prefix "2024-03-05" with suffix "txt" accepts
    // "2024-03-05logtxt".
    if (!prefix.empty() && !name.starts_with(prefix)) continue;
    if (!suffix.empty() && !name.ends_with(suffix)) continue;
    out.Paths.push_back(std::move(full));
  }
  return out;
}

Expected<void> Tar(const std::vector<std::string>& sourceList, const std::string& target) {
  // O_TRUNC empties an existing target. 0666 is further reduced by the process umask.
  Fd out(::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return Unexpected(pathError("open", target, errno));

  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  if (!a) return Fail("archive_write_new" + std::string(kNoMemory));
  // A last-block size of 1 stops libarchive from padding the final block out to its full record
  // size.
  if (archive_write_set_format_ustar(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open_fd(a.get(), out.get()) != ARCHIVE_OK) {
    return Unexpected(archiveError(a.get()));
  }
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
  if (!entry) return Fail("archive_entry_new" + std::string(kNoMemory));
  std::unique_ptr<char[]> buf(new char[kCopyChunk]);

  for (const std::string& src : sourceList) {
    struct stat st {};
    // Any source that fails stat, or is a folder, is skipped without an error.
    if (::stat(src.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // O_NONBLOCK: opening a FIFO that took a file's name must not wait for a
    // writer; it is refused below like every other non-regular file.
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) return Unexpected(pathError("open", src, errno));
    // Describe the file as it is when opened; a log file that grows while
    // it is packed contributes the bytes it had at that moment.
    if (::fstat(in.get(), &st) != 0) return Unexpected(pathError("stat", src, errno));
    if (!S_ISREG(st.st_mode)) return Fail("open " + src + std::string(kNotRegular));

    // One entry object is reused, and it is cleared for each file so that no field carries over.
    archive_entry_clear(entry.get());
    // Only the base name is stored, so two sources with the same base name produce two entries
    // with the same name.
    archive_entry_set_pathname(entry.get(), baseName(src).c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_size(entry.get(), st.st_size);
    archive_entry_set_perm(entry.get(), st.st_mode & 07777);
    // Rounds to the nearest second: 1700000000 s plus 600000000 ns becomes 1700000001, while
    // 400000000 ns stays at 1700000000.
    const time_t mtime = st.st_mtim.tv_sec + (st.st_mtim.tv_nsec >= 500000000 ? 1 : 0);
    archive_entry_set_mtime(entry.get(), mtime, 0);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) return Unexpected(archiveError(a.get()));

    // Copies exactly st_size bytes, the size the header already promised. If the file shrinks,
    // read returns 0 before the count is reached, and that becomes an error.
    off_t left = st.st_size;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<off_t>(left, kCopyChunk));
      const ssize_t n = readSome(in.get(), buf.get(), want);
      if (n < 0) return Unexpected(pathError("read", src, errno));
      if (n == 0) return Fail("read " + src + std::string(kShrank));
      // Any count other than n, including a short write, is treated as a failure.
      if (archive_write_data(a.get(), buf.get(), static_cast<std::size_t>(n)) != n) {
        return Unexpected(archiveError(a.get()));
      }
      left -= n;
    }
    if (archive_write_finish_entry(a.get()) != ARCHIVE_OK) return Unexpected(archiveError(a.get()));
  }
  // Closing writes the archive trailer. The descriptor itself stays with Fd.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return Unexpected(archiveError(a.get()));
  // Errors from a delayed write can surface only at close, so the result of close is checked.
  if (const int err = out.close(); err != 0) return Unexpected(pathError("close", target, err));
  return {};
}

Expected<void> Gzip(const std::string& source, const std::string& target) {
  const std::string dir = target.empty() ? dirName(source) : target;
  // Example: source "/d/x.tar" with an empty target gives outPath "/d/x.tar.gz" and partPath
  // "/d/x.tar.gz.part".
  const std::string outPath = join(dir, baseName(source) + ".gz");
  const std::string partPath = outPath + std::string(kPartSuffix);
  // sync is true, so the data reaches the disk before the rename makes it visible under the final
  // name.
  if (auto r = GzipFile(source, partPath, true); !r) {
    DeleteFile(partPath);
    return r;
  }
  // rename replaces any existing ".gz" file in a single step.
  if (::rename(partPath.c_str(), outPath.c_str()) != 0) {
    const int err = errno;
    DeleteFile(partPath);
    return Unexpected(pathError("rename", partPath, err));
  }
  // The new name reaches the disk before a caller removes what it packed.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened or synced is ignored, and the call still succeeds.
  if (d.get() >= 0) (void)::fsync(d.get());
  return {};
}

Expected<void> GzipFile(const std::string& source, const std::string& outPath, bool sync) {
  // The source is opened before the output is created, so a missing source fails without creating
  // any output file.
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Unexpected(pathError("open", source, errno));
  const std::string base = baseName(source);
  Fd out(::open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return Unexpected(pathError("open", outPath, errno));

  z_stream zs{};
  // A windowBits value of 15 plus 16 makes zlib write a gzip header and trailer instead of a zlib
  // one. memLevel 8 is zlib's default.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(zs.msg != nullptr ? zs.msg : "deflateInit2 failed");
  }
  struct Ender {
    z_stream* zs;
    // Runs deflateEnd on every return once deflateInit2 has succeeded.
    ~Ender() { deflateEnd(zs); }
  } ender{&zs};
  gz_header header{};
  std::string storedName = base;  // zlib keeps the pointer until the header is written
  header.name = reinterpret_cast<Bytef*>(storedName.data());
  // Time 0 keeps the output independent of when it was made.
  header.time = 0;
  header.os = 255;
  if (deflateSetHeader(&zs, &header) != Z_OK) return Fail(zs.msg != nullptr ? zs.msg : "deflateSetHeader failed");

  std::unique_ptr<char[]> inBuf(new char[kCopyChunk]);
  std::unique_ptr<char[]> outBuf(new char[kCopyChunk]);
  int flush = Z_NO_FLUSH;
  do {
    const ssize_t n = readSome(in.get(), inBuf.get(), kCopyChunk);
    if (n < 0) return Unexpected(pathError("read", source, errno));
    // A read of 0 bytes switches to Z_FINISH. An empty source finishes on the first pass,
    // producing only the gzip header and trailer.
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(inBuf.get());
    zs.avail_in = static_cast<uInt>(n);
    // A full output buffer means deflate may have more output pending, so the inner loop repeats
    // until a pass leaves room.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(outBuf.get());
      zs.avail_out = kCopyChunk;
      const int rc = deflate(&zs, flush);
      // Only Z_STREAM_ERROR is fatal. zlib's Z_BUF_ERROR just means no progress was possible.
      if (rc == Z_STREAM_ERROR) return Fail(zs.msg != nullptr ? zs.msg : "deflate failed");
      const std::size_t produced = kCopyChunk - zs.avail_out;
      int err = 0;
      if (!writeAll(out.get(), outBuf.get(), produced, err)) return Unexpected(pathError("write", outPath, err));
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH);
  // The fsync happens before close, so data that fails to reach the disk is reported here.
  if (sync && ::fsync(out.get()) != 0) return Unexpected(pathError("fsync", outPath, errno));
  if (const int err = out.close(); err != 0) return Unexpected(pathError("close", outPath, err));
  return {};
}

// Removes the file with unlink. A missing file or any other failure is silently ignored.
void DeleteFile(const std::string& fileName) { (void)::unlink(fileName.c_str()); }

}  // namespace keel::baseutil::fileUtil
