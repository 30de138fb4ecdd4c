// A fixture for tests of the real program: a private Xvfb, the test's own
// connection to it, and at most one running vorbel, all torn down after.
#pragma once

// GoogleTest before the X headers, whose None and Bool macros it would trip on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "harness/clock.h"
#include "harness/picture.h"
#include "harness/process.h"
#include "harness/watchdog.h"
#include "harness/xserver.h"
#include "harness/xwindow.h"

// A protocol error on the test's own connection fails the test; the X
// library's default handler would end the process before any teardown.
inline int failonerror(Display *d, XErrorEvent *e)
{
    char text[160];
    XGetErrorText(d, e->error_code, text, sizeof text);
    ADD_FAILURE() << "X error on the test's connection: " << text << " (request "
                  << int{e->request_code} << ")";
    return 0;
}

// Every line printed is whole and the numbers run 0, 1, 2, ...
inline void expectwholelines(const std::string &out)
{
    std::size_t at = 0;
    for (int n = 0; at < out.size(); n++) {
        std::string line = consoleline(n) + "\n";
        ASSERT_EQ(out.compare(at, line.size(), line), 0)
            << "line " << n << " is wrong or cut short: " << out.substr(at, line.size());
        at += line.size();
    }
}

// What a call writes on standard error.
template <class call> std::string said(call c)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return "(no pipe)";
    std::fflush(stderr);
    int saved = dup(2);
    dup2(fds[1], 2);
    c();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fds[1]);
    std::string text = readall(fds[0], 0);  // the call has returned
    close(fds[0]);
    return text;
}

class xprogram : public ::testing::Test {
  protected:
    xserver server;
    Display *d = nullptr;
    running prog;

    virtual std::string screen()
    {
        return "1024x768x24";
    }
    virtual serverkind kind()
    {
        return serverkind::xvfb;
    }
    virtual std::vector<std::string> serverargs()
    {
        return {};
    }
    void SetUp() override
    {
        armwatchdog();
        server = startxserver(screen(), kind(), serverargs());
        ASSERT_FALSE(server.name.empty()) << kindname(kind()) << " did not start";
        d = XOpenDisplay(server.name.c_str());
        ASSERT_NE(d, nullptr);
        XSetErrorHandler(failonerror);
    }
    void TearDown() override
    {
        stopvorbel(prog);
        if (d)
            XCloseDisplay(d);
        stopxserver(server);
        disarmwatchdog();
    }
    // Starts the program and waits for its window: the shell.
    Window start(const std::vector<std::string> &args = {})
    {
        prog = startvorbel(server.name, args);
        Window shell = findvorbel(d, onitsway, prog.pid);
        EXPECT_NE(shell, 0u) << "no vorbel window appeared";
        return shell;
    }
    Window area(Window shell)
    {
        return drawingarea(d, shell);
    }
    // Ends with status 1 and the X library's message about the connection,
    // in either of its forms: end of file on the connection ("X connection
    // to :N broken"), or an error from the socket, such as a reset when
    // the server went while requests of the program were still unread
    // ("XIO:  fatal IO error 104 (Connection reset by peer) on X server
    // ":N" after ...").
    // status is its wait status (-1: still running); read is what the test
    // has already taken of standard output. The error output is returned.
    std::string expectconnectionlost(int status, const std::string &display,
                                     const std::string &read)
    {
        std::string err;
        EXPECT_NE(status, -1) << "still running long after losing its connection";
        if (status == -1)
            return err;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
            << "wait status " << status << ", not exit status 1";
        err = readall(prog.err, 0);  // it has ended
        bool endoffile =
            err.find("X connection to " + display + " broken") != std::string::npos;
        bool ioerror = err.find("XIO:  fatal IO error ") != std::string::npos &&
                       err.find(" on X server \"" + display + "\"") != std::string::npos;
        EXPECT_TRUE(endoffile || ioerror) << "no message about the connection: " << err;
        expectwholelines(read + prog.outbuf + readall(prog.out, 0));
        return err;
    }
};
