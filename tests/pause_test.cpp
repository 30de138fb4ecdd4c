// The pause of each generation, seen from inside the program: the usleep
// calls it makes, logged by a preloaded library in their order with the
// flushes of the console lines.
#include "tests/xfixture.h"

#include "harness/scratch.h"

#include "harness/windowmanager.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

class pause_test : public xprogram {};

// Exactly one sleep of 100,000 microseconds before each console line, and
// no sleep anywhere else: not before the run starts, not in the drawing.
TEST_F(pause_test, one_pause_of_100_ms_before_each_line)
{
    scratchdir scratch;
    ASSERT_FALSE(scratch.path.empty());
    std::string log = scratch.file("sleeps.log");
    setenv("LD_PRELOAD", SLEEPLOG_LIBRARY, 1);
    setenv("VORBEL_SLEEPLOG", log.c_str(), 1);
    Window shell = start();
    unsetenv("LD_PRELOAD");
    unsetenv("VORBEL_SLEEPLOG");
    ASSERT_NE(shell, 0u);
    // Idle in the toolkit's loop for as long as it takes to answer a ping.
    listenforpongs(d);
    ASSERT_TRUE(waitpong(d, shell, ping(d, shell), prog.pid));
    {
        std::ifstream f(log);
        std::stringstream idle;
        idle << f.rdbuf();
        EXPECT_EQ(idle.str(), "") << "before the run starts";
    }
    click(d, area(shell));
    std::string line;
    constexpr int lines = 15;
    for (int n = 0; n < lines; n++) {
        ASSERT_TRUE(readline(prog, line, onitsway)) << "no line for generation " << n;
        ASSERT_EQ(line, consoleline(n));
    }
    ASSERT_TRUE(stopandwait(prog.pid));
    std::ifstream f(log);
    std::vector<std::string> records;
    for (std::string r; std::getline(f, r);)
        records.push_back(r);
    kill(prog.pid, SIGCONT);

    // The program may be stopped inside a pause, or just after its line.
    ASSERT_GE(records.size(), 2u * lines);
    for (std::size_t i = 0; i < records.size(); i++)
        ASSERT_EQ(records[i], i % 2 == 0 ? "usleep 100000" : "stdout")
            << "record " << i << " of " << records.size();
    EXPECT_LE(records.size(), 2u * lines + 2) << "more generations than lines read";
}
