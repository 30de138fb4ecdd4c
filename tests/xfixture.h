// A fixture for tests of the real program: a private Xvfb, the test's own
// connection to it, and at most one running vorbel, all torn down after.
#pragma once

// GoogleTest before the X headers, whose None and Bool macros it would trip on.
#include <gtest/gtest.h>

#include "harness/picture.h"
#include "harness/process.h"
#include "harness/xserver.h"
#include "harness/xwindow.h"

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
    void SetUp() override
    {
        server = startxserver(screen(), kind());
        ASSERT_FALSE(server.name.empty()) << kindname(kind()) << " did not start";
        d = XOpenDisplay(server.name.c_str());
        ASSERT_NE(d, nullptr);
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
