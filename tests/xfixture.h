// A fixture for tests of the real program: a private Xvfb, the test's own
// connection to it, and at most one running vorbel, all torn down after.
#pragma once

// GoogleTest before the X headers, whose None and Bool macros it would trip on.
#include <gtest/gtest.h>

#include "harness/picture.h"
#include "harness/process.h"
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
    }
    // Starts the program and waits for its window: the shell.
    Window start(const std::vector<std::string> &args = {})
    {
        prog = startvorbel(server.name, args);
        Window shell = findvorbel(d, 10000);
        EXPECT_NE(shell, 0u) << "no vorbel window appeared";
        return shell;
    }
    Window area(Window shell)
    {
        return drawingarea(d, shell);
    }
};
