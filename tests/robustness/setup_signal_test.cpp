// Faults caught while the setup program runs: a SIGTERM or SIGHUP for the
// launcher that kills it and leaves the setup program running on with its
// staging directory never removed (instead of being handed on to the setup
// program); a Ctrl-C that kills the launcher instead of leaving the
// decision to the setup program; a setup program that inherits the
// launcher's ignoring of SIGINT and SIGQUIT and so cannot be interrupted;
// and an exit status other than the setup program's (1 when a signal
// killed it).
//
// The setup program is a small shell script of the test's own: it records
// every signal it receives in a log and ends with a status of its own per
// signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "tests/robustness/support.h"

namespace {

using namespace qvtest;
using namespace qvrob;

// trap lines: a signal and the status the script ends with when it gets it.
struct Trap {
  const char* name;
  int status;
};
const Trap kTraps[] = {{"TERM", 7}, {"HUP", 9}, {"INT", 8}, {"QUIT", 6}, {"USR1", 5}};

std::string SetupScript(const std::string& untrapped) {
  std::string s = "#!/bin/sh\n";
  for (const Trap& t : kTraps)
    if (untrapped != t.name)
      s += std::string("trap 'echo ") + t.name + " >>\"$QV_LOG\"; exit " +
           std::to_string(t.status) + "' " + t.name + "\n";
  // A signal for the whole job may still kill a child of the script: the
  // mv below, which has made the ready file but not yet ended, or a sleep
  // between its fork and its ignoring the terminal's signals. The shell then
  // reports that ("Quit") on its standard error, which is therefore put
  // aside: the launcher's own standard error stays what the test compares.
  s += "exec 2>/dev/null\n";
  // Ready only once the traps are set; the pid lets the test signal the
  // script alone.
  s += "echo $$ >\"$QV_READY.part\" && mv \"$QV_READY.part\" \"$QV_READY\"\n";
  // The wait, not a foreground sleep, takes the signal: a sleep in the
  // background ignores the terminal's signals, and the shell has no dying
  // child to report on.
  s += "while :; do sleep 0.05 & wait $!; done\n";
  return s;
}

class SignalsDuringSetup : public ::testing::Test {
 protected:
  void SetUp() override { set_ = MakeInstallSet(); }
  void TearDown() override { RemoveTree(set_.root); }

  // A plain-mode set whose setup program is the script; starts the
  // launcher and waits until the script is ready.
  Running StartWithScript(const std::string& untrapped = "", const StartOptions& options = {}) {
    WriteZip(set_.inst + "/f0_001", {{"setup", SetupScript(untrapped)}});
    InstallPlainLauncher(set_);
    log_ = set_.root + "/signals.log";
    ready_ = set_.root + "/ready";
    Running run =
        StartLauncher(set_, {"-r"}, {"QV_LOG=" + log_, "QV_READY=" + ready_}, "", options);
    EXPECT_TRUE(WaitFor(run, [&] { return Exists(ready_); })) << "the setup program never ran";
    return run;
  }
  pid_t ScriptPid() { return static_cast<pid_t>(atoi(ReadFile(ready_).c_str())); }
  std::string Log() { return Exists(log_) ? ReadFile(log_) : ""; }

  InstallSet set_;
  std::string log_, ready_;
};

TEST_F(SignalsDuringSetup, TermAndHupAreHandedOnToTheSetupProgram) {
  struct Case {
    int sig;
    const char* untrapped;  // the script leaves this signal at its default
    const char* log;
    int status;
  } cases[] = {
      {SIGTERM, "", "TERM\n", 7},
      {SIGHUP, "", "HUP\n", 9},
      // Killed by the forwarded signal: the launcher ends with 1.
      {SIGTERM, "TERM", "", 1},
      {SIGHUP, "HUP", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (*c.untrapped ? " untrapped" : " trapped"));
    Running run = StartWithScript(c.untrapped);
    kill(run.pid, c.sig);  // the launcher alone
    RunResult r = Finish(run);
    EXPECT_TRUE(r.exited) << "launcher ended by signal " << r.signal;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    // The script is one small member: one report, straight to 100 %.
    EXPECT_EQ(r.out, GlibcLine() + ".\n");
    EXPECT_EQ(Log(), c.log);
    EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
    TearDown();
    SetUp();
  }
}

TEST_F(SignalsDuringSetup, InterruptForTheLauncherAloneIsIgnored) {
  Running run = StartWithScript();
  kill(run.pid, SIGINT);
  kill(run.pid, SIGQUIT);
  // The launcher is still waiting: the setup program decides when the run
  // ends, here on a signal of its own.
  kill(ScriptPid(), SIGUSR1);
  RunResult r = Finish(run);
  EXPECT_TRUE(r.exited) << "launcher ended by signal " << r.signal;
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Log(), "USR1\n");
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

// Under nohup neither the launcher nor the setup program (which inherits the
// ignored disposition and so cannot trap it) reacts to SIGHUP.
TEST_F(SignalsDuringSetup, AHangupIgnoredAtTheStartIsNotHandedOn) {
  StartOptions nohup;
  nohup.ignored = {SIGHUP};
  Running run = StartWithScript("", nohup);
  kill(run.pid, SIGHUP);
  kill(-run.pid, SIGHUP);
  kill(ScriptPid(), SIGUSR1);
  RunResult r = Finish(run);
  EXPECT_TRUE(r.exited) << "launcher ended by signal " << r.signal;
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Log(), "USR1\n");
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

TEST_F(SignalsDuringSetup, TheTerminalsInterruptReachesTheSetupProgram) {
  // As a terminal does: the signal goes to the whole foreground job. The
  // script can only trap it when it did not inherit an ignored disposition.
  for (int sig : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    Running run = StartWithScript();
    kill(-run.pid, sig);
    RunResult r = Finish(run);
    EXPECT_TRUE(r.exited) << "launcher ended by signal " << r.signal;
    EXPECT_EQ(r.status, sig == SIGINT ? 8 : 6);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Log(), sig == SIGINT ? "INT\n" : "QUIT\n");
    EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
    TearDown();
    SetUp();
  }
}

}  // namespace
