// The program under test as a child process: its standard output and
// error on pipes, its console lines read with timeouts, its state read
// from /proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// fork() for the harness: the child gets SIGTERM when the test or tool
// that started it ends, however it ends, so no server, relay or program
// outlives it.
pid_t forkchild();

// In a child: standard input and output to /dev/null; then its command.
void quietchild();
[[noreturn]] void execargv(const std::vector<std::string> &args);  // exits 127 on failure

struct running {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    std::string outbuf;  // read but not yet taken as lines
    std::string home;    // scratch HOME, so no ~/.Xdefaults is read
};
enum class stdoutkind { pipe, closed, full };  // full: /dev/full, every write fails
// With a prefix, the program runs under that command (valgrind, say).
// VORBEL_BINARY names another build of the program to run in place of
// this one, and VORBEL_EMULATOR the command it runs under (qemu-s390x -L
// SYSROOT, say), split at spaces.
running startvorbel(const std::string &display, const std::vector<std::string> &args = {},
                    stdoutkind out = stdoutkind::pipe,
                    const std::vector<std::string> &prefix = {});
bool readline(running &p, std::string &line, int timeoutms);
bool linewaiting(running &p);                // a whole line is already there
std::string readall(int fd, int timeoutms);  // until end of file or timeout
int waitexit(running &p, int timeoutms);     // wait status, or -1 on timeout
bool hasexited(const running &p);            // without reaping it
void stopvorbel(running &p);
std::vector<pid_t> allprocesses();
// State and parent from /proc/PID/stat: a process that is gone or a zombie
// counts as ended.
bool alive(pid_t pid, pid_t *parent = nullptr);
std::vector<pid_t> children();  // of the caller, still running
bool insleep(pid_t pid);        // blocked in the pause of a generation (any machine's)
double cpums(pid_t pid);        // user and system time so far
long residentkb(pid_t pid);     // VmRSS
