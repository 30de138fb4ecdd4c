// A short windowed run under valgrind's memcheck: no invalid read or
// write and no use of uninitialised values in the program's own code.
#include "tests/xfixture.h"

#include "harness/scratch.h"

#include <signal.h>

#include <fstream>
#include <sstream>

class valgrind_test : public xprogram {};

TEST_F(valgrind_test, memcheck_finds_nothing)
{
    scratchdir scratch;
    ASSERT_FALSE(scratch.path.empty());
    std::string log = scratch.file("valgrind.log");
    prog = startvorbel(server.name, {}, stdoutkind::pipe,
                       {"valgrind", "--error-exitcode=1", "--log-file=" + log,
                        "--suppressions=" VALGRIND_SUPPRESSIONS});
    Window shell = findvorbel(d, onitsway, prog.pid);
    ASSERT_NE(shell, 0u);
    click(d, drawingarea(d, shell));
    std::string line;
    for (int n = 0; n < 5; n++) {
        ASSERT_TRUE(readline(prog, line, onitsway));
        EXPECT_EQ(line, consoleline(n));
    }
    kill(prog.pid, SIGTERM);
    EXPECT_NE(waitexit(prog, onitsway), -1);
    std::ifstream f(log);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_NE(text.str().find("ERROR SUMMARY: 0 errors"), std::string::npos)
        << text.str();
}
