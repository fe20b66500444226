// The shared test helpers must stop what they start, or other tests leak
// processes; these cases pin that down.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "tests/support/process.h"

namespace embrix::test {
namespace {

TEST(TestSupport, RunProcessCapturesStreamsEnvironmentAndDirectory) {
  TempDir dir;
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "cat; echo \"$HOME\" >&2; pwd; exit 3"};
  o.env = {{"HOME", "/nowhere"}};
  o.cwd = dir.path();
  const RunResult r = runProcess(o, "input bytes\n");
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status.code, 3);
  EXPECT_EQ(r.out, "input bytes\n" + std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(r.err, "/nowhere\n");
}

TEST(TestSupport, RunProcessKillsAChildPastItsTimeout) {
  ProcessOptions o;
  o.argv = {"/bin/sleep", "30"};
  const RunResult r = runProcess(o, {}, 200ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.status.signal, SIGKILL);
}

TEST(TestSupport, RunProcessReportsAProgramThatCannotStart) {
  ProcessOptions o;
  o.argv = {"/nonexistent/program"};
  EXPECT_THROW(runProcess(o), std::runtime_error);
}

TEST(TestSupport, ChildGuardStopsChildrenAndOtherProcesses) {
  // A grandchild is not ours to reap: the guard can only signal it.
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!"};
  const RunResult r = runProcess(o);
  const pid_t orphan = static_cast<pid_t>(std::stoi(r.out));
  ASSERT_FALSE(processGone(orphan));
  { ChildGuard guard(orphan); }  // stop() returns only once it is gone
  EXPECT_TRUE(processGone(orphan));

  SpawnOptions s;
  s.argv = {"/bin/sh", "-c", "trap '' TERM; echo ready; exec sleep 30"};  // ignores SIGTERM
  s.pipeStdout = true;
  Child child = spawnProcess(s);
  ASSERT_EQ(child.readStdout(6), "ready\n");
  const pid_t pid = child.pid();
  const auto ended = ChildGuard(child.guard().release(), 100ms).stop();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_TRUE(processGone(pid));
}

TEST(TestSupport, FramesSplitExactly) {
  const std::string stream = nativeFrame("{}") + nativeFrame(std::string(300, 'x'));
  const auto frames = splitFrames(stream);
  ASSERT_TRUE(frames);
  EXPECT_EQ(*frames, (std::vector<std::string>{"{}", std::string(300, 'x')}));
  EXPECT_FALSE(splitFrames(stream.substr(0, stream.size() - 1)));
  EXPECT_FALSE(splitFrames("\x01\x00"));
}

}  // namespace
}  // namespace embrix::test
