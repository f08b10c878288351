#include "baseutil/logUtil/impl-localfile/implLocalfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "baseutil/debugUtil/debugUtil.h"
#include "baseutil/fileUtil/fileUtil.h"
#include "baseutil/typeUtil/format.h"

namespace keel::baseutil::logUtil::implLocalfile {

namespace {

// Failure lines. The first four go to the standard logger (standard error,
// dated); the others to standard output.
constexpr std::string_view kMkdirErr = "make dir all is err :";
constexpr std::string_view kOpenErr = "open file is err :";
constexpr std::string_view kWriteErr = "write file is err :";
constexpr std::string_view kGoneErr = "log file was removed, writing to a new one :";
constexpr std::string_view kWriterErrLv = "log file lv:";
constexpr std::string_view kWriterErrErr = " err:";
constexpr std::string_view kWriterStopped = "log file writer stopped after repeated failures: ";
constexpr std::string_view kUnknownFailure = "unknown failure";
constexpr std::string_view kUnknownJobFailure = "unknown failure in the log archive job\n";
constexpr std::string_view kListErr = "logUtil.compress.fileUtil.GetFileList2 err:%s\n";
constexpr std::string_view kTarErr = "logUtil.compress.fileUtil.Tar err:%s\n";
constexpr std::string_view kGzipErr = "logUtil.compress.fileUtil.Gzip err:%s\n";

// Log files are read by operators and their tools, never executed.
constexpr mode_t kFileMode = 0644;

constexpr std::string_view kLevels[kLevelCount] = {"info", "warn", "debug", "error", "fatal"};
constexpr std::string_view kStampEnd = "---->\n";
constexpr std::string_view kClosingLine = "\n------------------------------------------------------\n";
static_assert(kClosingLine.size() == 1 + 54 + 1);

// Pending bytes of a writer are handed to the kernel once they reach this
// size, and always at the end of each batch taken off the queue.
constexpr std::size_t kWriteChunk = 1 << 20;
// Entry buffers circulate between producers, the queue's ring and the
// writer's batch (two queue lengths per level), and each keeps the largest
// capacity it ever held. Only buffers of an ordinary entry's size are kept
// for reuse: keeping large ones let every buffer grow, one long entry (a
// stack trace) at a time, to the largest size seen, and memory crept up for
// hours under steady load. A longer entry costs one allocation.
constexpr std::size_t kKeepCapacity = 1024;

constinit std::atomic<ClockFn> gClock{nullptr};

std::int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
std::int64_t floorSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

void appendDigits(std::string& out, int v, int width) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%0*d", width, v);
  out.append(buf, static_cast<std::size_t>(n));
}

std::string errnoText(std::string_view op, std::string_view path, int err) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += std::strerror(err);
  return m;
}

// Creates `dir` and its missing parents (mode 0777 before the umask).
bool mkdirAll(const std::string& dir, std::string& err) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    err = errnoText("mkdir", dir, ENOTDIR);
    return false;
  }
  for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    const std::string part = dir.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), 0777) != 0) {
      const int e = errno;
      if (e != EEXIST) {
        err = errnoText("mkdir", part, e);
        return false;
      }
      if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        err = errnoText("mkdir", part, ENOTDIR);
        return false;
      }
    }
    if (pos == std::string::npos) break;
  }
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    err = errnoText("mkdir", dir, ENOTDIR);
    return false;
  }
  return true;
}

using WriteFn = std::function<long(int, const char*, std::size_t)>;

// Writes all of `data`; returns 0, or the errno of the write that failed
// with `written` telling how much of `data` reached the file before it.
int writeAll(const WriteFn& writeFn, int fd, std::string_view data, std::size_t& written) {
  written = 0;
  while (written < data.size()) {
    const char* p = data.data() + written;
    const std::size_t left = data.size() - written;
    const long n = writeFn ? writeFn(fd, p, left) : static_cast<long>(::write(fd, p, left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

// <root>/<year>/<month without a leading zero>; an empty root means the
// working folder.
std::string monthFolder(std::string_view root, const std::tm& tm) {
  std::string dir(root);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += std::to_string(tm.tm_year + 1900);
  dir += '/';
  dir += std::to_string(tm.tm_mon + 1);
  return dir;
}

std::string getLog(std::string_view format, std::span<const AnyValue> args) {
  if (args.empty()) return std::string(format);
  return typeUtil::Sprintf(format, args);
}

// The "YYYY-MM-DD HH:MM:SS" stamp of an entry, made once per second and
// thread.
std::string_view entryStamp(TimePoint now) {
  thread_local std::int64_t cachedSecond = INT64_MIN;
  thread_local char text[64];
  const std::int64_t sec = floorSeconds(now);
  if (sec != cachedSecond) {
    const std::tm tm = timeUtil::LocalTime(now);
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecond = sec;
  }
  return std::string_view(text, 19);
}

// Whether an entry of the local day starting at `today` begins a new day
// after the day-change step last ran for the day starting at `last`. A
// later day does. The day just before does not: that is a clock reading
// from just before midnight, arriving after another thread began the new
// day, and it must not close the files again nor pack a day a second time.
// An earlier day does again: the clock was set back (from a wrong date),
// and the days from then on must still be packed.
bool startsNewDay(std::int64_t today, std::int64_t last) {
  constexpr std::int64_t kLongestDay = 25 * 3600;  // a day that ends summer time
  return today > last || today < last - kLongestDay;
}

}  // namespace

void SetClockForTesting(ClockFn clock) { gClock.store(clock, std::memory_order_release); }

TimePoint Now() {
  if (ClockFn c = gClock.load(std::memory_order_acquire)) return c();
  return std::chrono::system_clock::now();
}

std::string_view LevelString(int lv) { return lv >= 0 && lv < kLevelCount ? kLevels[lv] : std::string_view(); }

namespace internal {

// One queued entry: the complete block.
struct logObject {
  std::string logInfo;
  bool ifIncludeHour = true;
};

// One level's writer: its bounded queue (many producers, one consumer) and
// its file. The file state is owned by the writer thread; the day-change
// step closes the file from a caller's thread under fileMu_, which the
// writer holds while it handles a batch, so a close never cuts into a write.
class FileLog {
 public:
  FileLog(std::string logPath, int lv, const LoggerOptions& options)
      : lv_(lv),
        rotateBytes_(options.RotateBytes),
        beforeWrite_(options.BeforeWriteForTesting),
        writeFn_(options.WriteForTesting),
        ring_(kQueueCapacity),
        batch_(kQueueCapacity),
        logPath_(std::move(logPath)) {
    writer_ = std::thread([this] { loop(); });
  }

  ~FileLog() {
    {
      std::lock_guard lk(queueMu_);
      stop_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
    writer_.join();
    std::lock_guard fl(fileMu_);
    closeFile();
  }

  // Queues a block, waiting while the queue is full. `block` gets back a
  // spent buffer of the ring, so that its capacity is used again.
  void push(std::string& block, bool ifIncludeHour) {
    std::unique_lock lk(queueMu_);
    while (count_ == kQueueCapacity) {
      ++producersWaiting_;
      notFull_.wait(lk);
      --producersWaiting_;
    }
    logObject& slot = ring_[(head_ + count_) % kQueueCapacity];
    slot.logInfo.swap(block);
    slot.ifIncludeHour = ifIncludeHour;
    ++count_;
    ++pushed_;
    const bool wake = writerWaiting_;
    lk.unlock();
    if (wake) notEmpty_.notify_one();
  }

  LoggerStats::Level stats() const {
    LoggerStats::Level s;
    s.Written = writtenCount_.load(std::memory_order_relaxed);
    s.Failed = failedCount_.load(std::memory_order_relaxed);
    std::lock_guard lk(queueMu_);
    s.Queued = count_;
    return s;
  }

  void flush() {
    std::unique_lock lk(queueMu_);
    const std::uint64_t target = pushed_;
    written_.wait(lk, [&] { return done_ >= target; });
  }

  void setLogPath(std::string path) {
    std::lock_guard fl(fileMu_);
    logPath_ = std::move(path);
  }

  // The day-change close, from a caller's thread.
  void closeForDayChange() {
    std::lock_guard fl(fileMu_);
    closeFile();
  }

 private:
  // The writer thread: takes everything queued, writes it, repeats.
  void loop() {
    for (;;) {
      std::size_t n = 0;
      bool wakeProducers = false;
      {
        std::unique_lock lk(queueMu_);
        while (count_ == 0 && !stop_) {
          writerWaiting_ = true;
          notEmpty_.wait(lk);
          writerWaiting_ = false;
        }
        if (count_ == 0) return;  // stopping, nothing left
        n = count_;
        for (std::size_t i = 0; i < n; ++i) std::swap(batch_[i], ring_[(head_ + i) % kQueueCapacity]);
        head_ = (head_ + n) % kQueueCapacity;
        count_ = 0;
        wakeProducers = producersWaiting_ > 0;
      }
      if (wakeProducers) notFull_.notify_all();
      const std::uint64_t failedBefore = failedCount_.load(std::memory_order_relaxed);
      {
        std::lock_guard fl(fileMu_);
        for (std::size_t i = 0; i < n; ++i) {
          try {
            writeLog(batch_[i]);
          } catch (const std::exception& e) {
            onFailure(e.what());
          } catch (...) {
            onFailure(kUnknownFailure.data());
          }
        }
        flushPending();
      }
      const std::uint64_t lost = failedCount_.load(std::memory_order_relaxed) - failedBefore;
      writtenCount_.fetch_add(n - std::min<std::uint64_t>(lost, n), std::memory_order_relaxed);
      for (std::size_t i = 0; i < n; ++i) {
        std::string& s = batch_[i].logInfo;
        if (s.capacity() > kKeepCapacity) std::string().swap(s);
        else s.clear();
      }
      {
        std::lock_guard lk(queueMu_);
        done_ += n;
      }
      written_.notify_all();
    }
  }

  // A failure while handling an entry: the entry is lost and the writer
  // goes on, unless this is the tenth failure in a window of at most 5 whole
  // seconds, which ends the process with the failure's report.
  void onFailure(const char* what) {
    failedCount_.fetch_add(1, std::memory_order_relaxed);
    std::string line(kWriterErrLv);
    line += ' ';
    line += kLevels[lv_];
    line += ' ';
    line += kWriterErrErr;
    line += ' ';
    line += what;
    line += '\n';
    debugUtil::WriteStdout(line);
    const TimePoint now = Now();
    if (std::chrono::duration_cast<std::chrono::seconds>(now - panicTime_).count() > 5) {
      panicNum_ = 0;
      panicTime_ = now;
    }
    if (++panicNum_ >= 10) {
      // Ten failures in so short a time: the writer cannot work, and the
      // process ends with the failure's report on standard error.
      flushPending();
      const std::string report = std::string(kWriterStopped) + what + "\n";
      (void)!::write(STDERR_FILENO, report.data(), report.size());
      std::abort();
    }
  }

  void writeLog(logObject& entry) {
    if (beforeWrite_) beforeWrite_(lv_);
    checkFileAndLoop(entry.ifIncludeHour);
    curWriteSize_ += static_cast<std::int64_t>(entry.logInfo.size());
    if (fd_ < 0) {  // no file open: the entry is dropped
      failedCount_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    pending_.append(entry.logInfo);
    if (pending_.size() >= kWriteChunk) flushPending();
  }

  // Folder and file name from the clock at the time of writing.
  void checkFileAndLoop(bool ifIncludeHour) {
    const TimePoint now = Now();
    const std::int64_t sec = floorSeconds(now);
    if (sec != pathSecond_ || ifIncludeHour != pathWithHour_ || logPath_ != pathRoot_) {
      const std::tm tm = timeUtil::LocalTime(now);
      pathDir_ = monthFolder(logPath_, tm);
      pathName_.clear();
      appendDigits(pathName_, tm.tm_year + 1900, 4);
      pathName_ += '-';
      appendDigits(pathName_, tm.tm_mon + 1, 2);
      pathName_ += '-';
      appendDigits(pathName_, tm.tm_mday, 2);
      if (ifIncludeHour) {
        pathName_ += '-';
        appendDigits(pathName_, tm.tm_hour, 2);
      }
      pathName_ += '.';
      pathName_ += kLevels[lv_];
      pathName_ += ".txt";
      pathSecond_ = sec;
      pathWithHour_ = ifIncludeHour;
      pathRoot_ = logPath_;
    }
    if (fd_ >= 0 && pathName_ == fileName_ && pathDir_ == fileDir_) {
      if (curWriteSize_ >= rotateBytes_) switchFile(now);
      return;
    }
    if (pathDir_ != fileDir_) {
      std::string err;
      if (!mkdirAll(pathDir_, err)) debugUtil::WriteStdLog(std::string(kMkdirErr) + " " + err);
      fileDir_ = pathDir_;
    }
    fileName_ = pathName_;
    closeFile();
    createFile();
  }

  void createFile() {
    const std::string path = fileDir_ + "/" + fileName_;
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd_ < 0 && errno == ENOENT) {
      // The folder was made for this month but has gone since (removed by
      // an operator, or its creation failed earlier): make it again rather
      // than drop entries until the month changes.
      std::string err;
      if (mkdirAll(fileDir_, err)) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
      } else {
        errno = ENOENT;
      }
    }
    if (fd_ < 0) {
      debugUtil::WriteStdLog(std::string(kOpenErr) + " " + errnoText("open", path, errno));
      return;
    }
    struct stat st {};
    const bool known = ::fstat(fd_, &st) == 0;
    curWriteSize_ = known ? st.st_size : 0;
    fileDev_ = known ? st.st_dev : 0;
    fileIno_ = known ? st.st_ino : 0;
  }

  // Whether the open file is still the one its path names. A log folder or
  // file removed (or moved away) while the writer holds it open would take
  // every later entry of the hour with it, unseen: before each write the
  // path is looked up, and a writer whose file has gone reports it once and
  // opens a new one under the same name (making the folders again).
  void reopenIfRemoved() {
    if (fileIno_ == 0) return;
    const std::string path = fileDir_ + "/" + fileName_;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_dev == fileDev_ && st.st_ino == fileIno_) return;
    debugUtil::WriteStdLog(std::string(kGoneErr) + " " + path);
    ::close(fd_);
    fd_ = -1;
    createFile();
  }

  // Size rotation: the full file gets the time of rotation in its name and
  // a new, empty file takes its place.
  void switchFile(TimePoint now) {
    closeFile();
    const std::tm tm = timeUtil::LocalTime(now);
    std::string suffix;
    appendDigits(suffix, tm.tm_hour, 2);
    suffix += '-';
    appendDigits(suffix, tm.tm_min, 2);
    suffix += '-';
    appendDigits(suffix, tm.tm_sec, 2);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() -
                    floorSeconds(now) * 1000;
    if (ms != 0) {
      std::string frac;
      appendDigits(frac, static_cast<int>(ms), 3);
      while (frac.back() == '0') frac.pop_back();
      suffix += '.';
      suffix += frac;
    }
    const std::string from = fileDir_ + "/" + fileName_;
    const std::string to = from + "." + suffix + ".txt";
    if (::rename(from.c_str(), to.c_str()) != 0) {
      debugUtil::WriteStdLog("rename " + from + " " + to + ": " + std::strerror(errno));
    }
    createFile();
  }

  void flushPending() {
    if (fd_ >= 0 && !pending_.empty()) reopenIfRemoved();
    if (fd_ >= 0 && !pending_.empty()) {
      std::size_t written = 0;
      const int err = writeAll(writeFn_, fd_, pending_, written);
      if (err != 0) onWriteFailure(err, written);
      else writeFailing_ = false;
    }
    pending_.clear();
  }

  // A failed write (a full disk, a file-size limit): the entries of the
  // chunk that did not reach the file whole are lost. A cut entry is taken
  // off the file again, so that writing resumes on a clean entry boundary
  // once there is room. The first failure of a run is reported on the
  // standard logger; the run ends with the next successful write.
  void onWriteFailure(int err, std::size_t written) {
    std::size_t whole = 0;
    if (written >= kClosingLine.size()) {
      const std::size_t end = pending_.rfind(kClosingLine, written - kClosingLine.size());
      if (end != std::string::npos) whole = end + kClosingLine.size();
    }
    std::uint64_t lost = 0;
    for (std::size_t at = whole; (at = pending_.find(kClosingLine, at)) != std::string::npos;
         at += kClosingLine.size()) {
      ++lost;
    }
    failedCount_.fetch_add(lost, std::memory_order_relaxed);
    if (written > whole) {
      struct stat st {};
      const auto cut = static_cast<off_t>(written - whole);
      if (::fstat(fd_, &st) == 0 && st.st_size >= cut) (void)!::ftruncate(fd_, st.st_size - cut);
    }
    if (!writeFailing_) {
      writeFailing_ = true;
      debugUtil::WriteStdLog(std::string(kWriteErr) + " " + errnoText("write", fileDir_ + "/" + fileName_, err));
    }
  }

  void closeFile() {
    flushPending();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const int lv_;
  const std::int64_t rotateBytes_;
  const std::function<void(int)> beforeWrite_;
  const WriteFn writeFn_;

  std::atomic<std::uint64_t> writtenCount_{0};
  std::atomic<std::uint64_t> failedCount_{0};

  // The queue.
  mutable std::mutex queueMu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::condition_variable written_;
  std::vector<logObject> ring_;   // guarded by queueMu_
  std::size_t head_ = 0;          // guarded by queueMu_
  std::size_t count_ = 0;         // guarded by queueMu_
  std::uint64_t pushed_ = 0;      // guarded by queueMu_
  std::uint64_t done_ = 0;        // guarded by queueMu_
  int producersWaiting_ = 0;      // guarded by queueMu_
  bool writerWaiting_ = false;    // guarded by queueMu_
  bool stop_ = false;             // guarded by queueMu_
  std::vector<logObject> batch_;  // writer thread only

  // The file.
  std::mutex fileMu_;
  std::string logPath_;            // guarded by fileMu_
  std::string fileDir_;            // guarded by fileMu_
  std::string fileName_;           // guarded by fileMu_
  int fd_ = -1;                    // guarded by fileMu_
  std::int64_t curWriteSize_ = 0;  // guarded by fileMu_
  std::string pending_;            // guarded by fileMu_
  bool writeFailing_ = false;      // guarded by fileMu_
  dev_t fileDev_ = 0;              // guarded by fileMu_: the open file's identity
  ino_t fileIno_ = 0;              // guarded by fileMu_
  // Folder and name of the last second seen (writer thread only).
  std::int64_t pathSecond_ = INT64_MIN;
  bool pathWithHour_ = true;
  std::string pathRoot_, pathDir_, pathName_;
  // Failure window (writer thread only).
  int panicNum_ = 0;
  TimePoint panicTime_{};

  std::thread writer_;
};

}  // namespace internal

Logger::Logger(LoggerOptions options) : logPath_("Log"), archiveStep_(options.ArchiveStepForTesting) {
  for (int lv = 0; lv < kLevelCount; ++lv) {
    loggerMap_[lv] = std::make_unique<internal::FileLog>(logPath_, lv, options);
  }
}

Logger::~Logger() {
  Flush();
  WaitArchiveJobs();
  for (auto& f : loggerMap_) f.reset();
}

void Logger::CloseLog(bool) { closeLogFile(); }

// Without arguments the format is the finished text and goes straight into
// the entry block, with no copy of its own.
#define KEEL_LEVEL_METHOD(Name, lv)                                            \
  void Logger::Name(std::string_view format, std::span<const AnyValue> args) { \
    if (args.empty()) log(format, lv, true);                                   \
    else log(getLog(format, args), lv, true);                                  \
  }
KEEL_LEVEL_METHOD(InfoLog, 0)
KEEL_LEVEL_METHOD(WarnLog, 1)
KEEL_LEVEL_METHOD(DebugLog, 2)
KEEL_LEVEL_METHOD(ErrorLog, 3)
KEEL_LEVEL_METHOD(FatalLog, 4)
#undef KEEL_LEVEL_METHOD

void Logger::SetLogPath(std::string path) {
  {
    std::lock_guard lk(pathMu_);
    logPath_ = path;
  }
  for (auto& f : loggerMap_) f->setLogPath(path);
}

void Logger::Flush() {
  for (auto& f : loggerMap_) f->flush();
}

LoggerStats Logger::Stats() const {
  LoggerStats s;
  for (int lv = 0; lv < kLevelCount; ++lv) s.Levels[lv] = loggerMap_[lv]->stats();
  s.ArchivePacked = archivePacked_.load(std::memory_order_relaxed);
  s.ArchiveNothing = archiveNothing_.load(std::memory_order_relaxed);
  s.ArchiveFailed = archiveFailed_.load(std::memory_order_relaxed);
  return s;
}

void Logger::WaitArchiveJobs() {
  std::unique_lock lk(jobsMu_);
  jobsDone_.wait(lk, [&] { return runningJobs_ == 0; });
}

// Entry block, built on the caller's thread in a per-thread builder whose
// buffer is swapped with a spent one of the queue.
void Logger::log(std::string_view logInfo, int lv, bool ifIncludeHour) {
  if (lv < 0 || lv >= kLevelCount) return;
  thread_local std::string builder;
  const TimePoint now = Now();
  builder.clear();
  builder.reserve(19 + kStampEnd.size() + logInfo.size() + kClosingLine.size());
  builder.append(entryStamp(now));
  builder.append(kStampEnd);
  builder.append(logInfo);
  builder.append(kClosingLine);
  checkCompress(now);
  loggerMap_[lv]->push(builder, ifIncludeHour);
  if (builder.capacity() > kKeepCapacity) std::string().swap(builder);
}

void Logger::checkCompress(TimePoint now) {
  if (!preCompress(now)) return;
  {
    std::lock_guard lk(jobsMu_);
    ++runningJobs_;
  }
  try {
    std::thread([this, now] {
      doCompress(now);
      // Notified under the lock: once the count reads 0 the Logger may be
      // destroyed, condition variable included.
      std::lock_guard lk(jobsMu_);
      --runningJobs_;
      jobsDone_.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    // No thread for the job: the day stays unpacked until a later start.
    archiveFailed_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lk(jobsMu_);
      --runningJobs_;
      jobsDone_.notify_all();
    }
    debugUtil::WriteStdout(std::string(e.what()) + "\n");
  }
}

bool Logger::preCompress(TimePoint now) {
  // The local day of `now`, cached per thread as its [start, end) range so
  // that the usual entry pays two comparisons and one atomic load.
  thread_local std::int64_t dayStart = 0, dayEnd = 0;
  const std::int64_t sec = floorSeconds(now);
  if (sec < dayStart || sec >= dayEnd || dayEnd == 0) {
    const TimePoint start = timeUtil::GetDate(now);
    std::tm next = timeUtil::LocalTime(start);
    next.tm_mday += 1;
    next.tm_hour = 0;
    next.tm_min = 0;
    next.tm_sec = 0;
    dayStart = unixSeconds(start);
    dayEnd = unixSeconds(timeUtil::FromLocalTime(next));
  }
  const std::int64_t today = dayStart;
  if (!startsNewDay(today, preCompressDate_.load(std::memory_order_acquire))) return false;
  std::lock_guard lk(compressLock_);
  if (!startsNewDay(today, preCompressDate_.load(std::memory_order_relaxed))) return false;
  closeLogFile();
  preCompressDate_.store(today, std::memory_order_release);
  return true;
}

void Logger::closeLogFile() {
  for (auto& f : loggerMap_) f->closeForDayChange();
}

// Packs the files of the day before `now` (the entry that began the new
// day, not the job's own start, which may come late) into
// <folder>/<yyyy-MM-dd>.tar.gz and removes them. The files and the
// intermediate .tar stay when either step fails, and so does no unusable
// archive: a later start packs the day again. A process killed at any point
// leaves the day's files, or the complete archive (with some of the files
// perhaps not yet removed), never a partial archive under the archive's name.
void Logger::doCompress(TimePoint now) {
  auto archiveStep = [this](std::string_view step) {
    if (archiveStep_) archiveStep_(step);
  };
  auto print = [](std::string_view format, const std::string& text) {
    debugUtil::WriteStdout(typeUtil::Sprintf(format, {AnyValue(text)}));
  };
  try {
    std::tm tm = timeUtil::LocalTime(now);
    tm.tm_mday -= 1;
    const TimePoint yesterday = timeUtil::FromLocalTime(tm);
    const std::string date = timeUtil::Format(yesterday, "yyyy-MM-dd");
    const std::tm ytm = timeUtil::LocalTime(yesterday);
    std::string root;
    {
      std::lock_guard lk(pathMu_);
      root = logPath_;
    }
    const std::string folder = monthFolder(root, ytm);
    const std::string tarPath = folder + "/" + date + ".tar";
    const std::string archivePath = tarPath + ".gz";

    if (auto exists = fileUtil::IsFileExists(archivePath); exists && *exists) {
      archiveNothing_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    fileUtil::FileList list = fileUtil::GetFileList2(folder, date, "txt");
    if (list.Err) {
      print(kListErr, list.Err->Message);
      archiveFailed_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (list.Paths.empty()) {
      archiveNothing_.fetch_add(1, std::memory_order_relaxed);
      return;
    }

    const auto tarred = fileUtil::Tar(list.Paths, tarPath);
    if (!tarred) print(kTarErr, tarred.error().Message);
    archiveStep("tarred");
    if (tarred) {
      // Gzip puts the archive in place whole or not at all, so an archive
      // found by a later start (after a kill at any point) is complete.
      const auto zipped = fileUtil::Gzip(tarPath, "");
      if (!zipped) {
        print(kGzipErr, zipped.error().Message);
        archiveFailed_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      archiveStep("packed");
      for (const std::string& p : list.Paths) {
        fileUtil::DeleteFile(p);
        archiveStep("removed a file");
      }
      fileUtil::DeleteFile(tarPath);
      archivePacked_.fetch_add(1, std::memory_order_relaxed);
    } else {
      // The gzip step still runs over the partial tar (its failure is
      // reported), but its output never takes the archive's name: a good
      // archive there would stop the day from being packed again.
      const std::string discard = archivePath + ".discard";
      const auto zipped = fileUtil::GzipFile(tarPath, discard, false);
      if (!zipped) print(kGzipErr, zipped.error().Message);
      fileUtil::DeleteFile(discard);
      archiveFailed_.fetch_add(1, std::memory_order_relaxed);
    }
  } catch (const std::exception& e) {
    archiveFailed_.fetch_add(1, std::memory_order_relaxed);
    debugUtil::WriteStdout(std::string(e.what()) + "\n");
  } catch (...) {
    archiveFailed_.fetch_add(1, std::memory_order_relaxed);
    debugUtil::WriteStdout(kUnknownJobFailure);
  }
}

std::unique_ptr<Logger> NewLogger() { return std::make_unique<Logger>(); }

}  // namespace keel::baseutil::logUtil::implLocalfile
