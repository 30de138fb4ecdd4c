// The real vorbel binary under a real window manager, twm: framed and
// placed by it, the run and its pictures are the same.
#include "tests/xfixture.h"

#include "harness/scratch.h"
#include "harness/windowmanager.h"

#include <fstream>
#include <string>

class managed_test : public xprogram {};

TEST_F(managed_test, run_and_pictures_under_a_window_manager)
{
    scratchdir scratch;
    ASSERT_FALSE(scratch.path.empty());
    std::string rc = scratch.file("twmrc");
    {
        std::ofstream f(rc);
        f << "RandomPlacement\nNoGrabServer\n";  // no placing by hand
    }
    // twm's fonts cover the C locale's character set.
    windowmanager wm = startwm(d, {"twm", "-f", rc}, {"LC_ALL=C"});
    ASSERT_GT(wm.pid, 0) << "twm did not start or managed no window";
    Window shell = start();
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    XQueryTree(d, shell, &root, &parent, &children, &n);
    if (children)
        XFree(children);
    EXPECT_NE(parent, root) << "the window manager should have framed the window";

    Window drawing = area(shell);
    click(d, drawing);
    palette pal = programpalette(d);
    for (int want : {0, 6}) {
        picture pic;
        int got = catchgeneration(d, prog, want, drawing, pic);
        ASSERT_GE(got, 0) << "no picture caught from generation " << want
                          << " on: " << whynotcaught(got);
        EXPECT_EQ(firstdifference(pic, expectedafter(got, pal, serverdot(d))), "");
        for (int next = got + 1; next < 6; next++) {
            std::string line;
            ASSERT_TRUE(readline(prog, line, onitsway))
                << "no line for generation " << next;
            ASSERT_EQ(line, consoleline(next));
        }
    }
    stopwm(wm);
}
