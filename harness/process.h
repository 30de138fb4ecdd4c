// The program under test as a child process: its standard output and
// error on pipes, its console lines read with timeouts; and ending any
// child the harness started.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "harness/clock.h"
#include "harness/procfs.h"

// fork() for the harness: the child gets SIGTERM (or ondeath) when the
// test or tool that started it ends, however it ends, so no server, relay
// or program outlives it.
pid_t forkchild(int ondeath = SIGTERM);

// A command in a process group of its own, under a guard process whose
// pid this returns: when the guard gets SIGTERM (from endgroup, or from
// forkchild's rule when the caller dies) the whole group gets SIGTERM and
// SIGCONT; a second on, or when the command ends by itself, what is below
// the guard, in the group or not, is killed, held by pidfd, scan by scan
// until none is left (up to hangms more), and then the group.
// Its output goes to the log file, or /dev/null; env holds NAME=VALUE to
// set, or NAME to unset. A scratch directory named goes with the group
// when the guard is told to end, however its caller ends.
pid_t startgroup(const std::vector<std::string> &command,
                 const std::vector<std::string> &env = {}, const std::string &log = {},
                 const std::string &scratch = {});
// Ends what startgroup started: tells its guard, and gives it the
// guard's own bound to end the group before the guard is killed. Sets
// guard to -1.
void endgroup(pid_t &guard);

// Whether a program of that name is on PATH, to be run at all.
bool installed(const std::string &program);

// Whether a program's own help (its command, help names the flag) lists
// the option as a word: what a version takes, learnt from the program.
bool helplists(const std::vector<std::string> &help, const std::string &option);

// In a child: standard input and output to /dev/null; then its command.
void quietchild();
[[noreturn]] void execargv(const std::vector<std::string> &args);  // exits 127 on failure

struct running {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    std::string outbuf;  // read but not yet taken as lines
};
enum class stdoutkind { pipe, closed, full };  // full: /dev/full, every write fails
// With a prefix, the program runs under that command (valgrind, say).
// With its output closed or a prefix, it runs without LD_PRELOAD.
// VORBEL_BINARY names another build of the program to run in place of
// this one, and VORBEL_EMULATOR the command it runs under (qemu-s390x -L
// SYSROOT, say), split at spaces.
running startvorbel(const std::string &display, const std::vector<std::string> &args = {},
                    stdoutkind out = stdoutkind::pipe,
                    const std::vector<std::string> &prefix = {});
// The program, holding itself stopped at the start of its pause after
// each of these generations, for catchheld (harness/picture.h) to take:
// a build for this machine, not under an emulator.
running startheld(const std::string &display, const std::set<int> &generations,
                  const std::vector<std::string> &args = {});
// A time, or onitsway (harness/clock.h): for as long as the program is on
// its way to the line, or to its end.
bool readline(running &p, std::string &line, int timeoutms);
// The program's console line for generation n, without its newline, and
// the generation a line is for (-1 for any other line).
std::string consoleline(int n);
int generationof(const std::string &line);
bool linewaiting(running &p);  // a whole line is already there
// Output to its end of file: for as long as WRITER is on its way to it
// (onitsway), or up to a time; what is there already, however short the
// time. A writer that has ended (or -1) has written all it will.
std::string readall(int fd, int timeoutms, pid_t writer = -1);
int waitexit(running &p, int timeoutms);  // wait status, or -1 on timeout or with no pid
bool hasexited(const running &p);         // without reaping it
void stopvorbel(running &p);
// SIGSTOP to a descendant, and back once it is stopped for real (false:
// it ended, never stopped, or is not the caller's). Should the caller die
// while it is stopped, it is continued, to act on what its parent's
// death sent it.
bool stopandwait(pid_t pid);
// Sends sig, waits up to gracems for the child to end, then kills and
// reaps it: a child that ignores or hangs in its handler cannot hold a
// test. A pid that is no longer a child of the caller's gets no signal.
// Sets pid to -1.
void endchild(pid_t &pid, int sig, int gracems);
