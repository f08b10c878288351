/*
 * Tests the console helpers by pointing standard output or standard error at a pipe, or at a
 * pseudo-terminal when colour must be seen, and reading back exactly what was written. Redirect
 * swaps the descriptor for the life of the object and Restore puts it back, which for a pipe drops
 * the last writer so Drain reaches end of file; EnvGuard puts an environment variable back
 * afterwards. The colour test depends on Println checking NO_COLOR and TERM again on every call.
 */
#include "baseutil/debugUtil/debugUtil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

namespace keel::baseutil::debugUtil {
namespace {

using typeUtil::AnyValue;

// Standard output (or error) redirected into a pipe or a terminal for the
// life of the object.
class Redirect {
 public:
  Redirect(int fd, int readEnd, int writeEnd) : fd_(fd), read_(readEnd) {
    // Buffered stdio output is flushed first so that nothing written earlier lands in the
    // redirected descriptor.
    fflush(nullptr);
    saved_ = dup(fd_);
    dup2(writeEnd, fd_);
    // The descriptor now holds the only copy of writeEnd, so restoring it leaves the pipe with no
    // writer.
    close(writeEnd);
  }
  ~Redirect() {
    Restore();
    close(read_);
  }
  void Restore() {
    // A second call does nothing, so the destructor can call Restore after a test already did.
    if (saved_ < 0) return;
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  // What was written so far (the writer side must be closed for a pipe).
  std::string Drain() {
    std::string out;
    char buf[1024];
    for (;;) {
      pollfd p{read_, POLLIN, 0};
      // Each wait is at most 100 ms; a pseudo-terminal never reports end of file, so for it the
      // time-out is what ends the read.
      if (poll(&p, 1, 100) <= 0) break;
      const ssize_t n = read(read_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_, read_, saved_ = -1;
};

Redirect ToPipe(int fd) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  return Redirect(fd, p[0], p[1]);
}

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // Remembers whether the variable was set at all, so the destructor can unset it again instead
    // of leaving it empty.
    if (const char* v = getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Println, NothingUnlessDebug) {
  Init();
  SetDebug(false);
  auto r = ToPipe(STDOUT_FILENO);
  Println("hidden");
  r.Restore();
  EXPECT_EQ(r.Drain(), "");
}

TEST(Println, PlainLineWhenNotATerminal) {
  SetDebug(true);
  auto r = ToPipe(STDOUT_FILENO);
  Println("to a pipe");
  const AnyValue values[] = {AnyValue("a"), AnyValue(1), AnyValue(true)};
  Println(values);
  r.Restore();
  SetDebug(false);
  EXPECT_EQ(r.Drain(), "to a pipe\na 1 true\n");
}

TEST(Println, ColouredOnATerminalUnlessNoColorOrDumb) {
  // A pseudo-terminal makes isatty true for standard output; the master side is the read end that
  // Drain polls.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios t{};
  tcgetattr(slave, &t);
  // Raw mode keeps the terminal from turning each newline into a carriage return and newline.
  cfmakeraw(&t);  // no newline translation
  tcsetattr(slave, TCSANOW, &t);
  EnvGuard noColor("NO_COLOR"), term("TERM");
  unsetenv("NO_COLOR");
  setenv("TERM", "xterm", 1);
  SetDebug(true);
  std::string out[3];
  {
    Redirect r(STDOUT_FILENO, master, slave);
    Println("colour");
    out[0] = r.Drain();
    setenv("NO_COLOR", "1", 1);
    Println("no colour");
    out[1] = r.Drain();
    // An empty NO_COLOR does not turn colour off, so TERM=dumb alone explains the plain third
    // line.
    setenv("NO_COLOR", "", 1);
    setenv("TERM", "dumb", 1);
    Println("dumb");
    out[2] = r.Drain();
  }
  SetDebug(false);
  EXPECT_EQ(out[0], "\x1b[35;1mcolour\n\x1b[0m");
  EXPECT_EQ(out[1], "no colour\n");
  EXPECT_EQ(out[2], "dumb\n");
}

TEST(WriteStdLog, DatedLineWithOneNewline) {
  auto r = ToPipe(STDERR_FILENO);
  WriteStdLog("plain");
  WriteStdLog("ends in newline\n");
  WriteStdLog("");
  r.Restore();
  const std::string out = r.Drain();
  // The empty text still gets a dated line with exactly one added newline.
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} plain\n)"
                        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ends in newline\n)"
                        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

}  // namespace
}  // namespace keel::baseutil::debugUtil
