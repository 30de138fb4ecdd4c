// vorbel: ten curves bred generation after generation towards one period
// of a sine wave, each generation's ten best drawn as bar charts.
// Start-up runs top to bottom here; the run itself is GoDraw, which the
// first click or key press in the drawing area starts.
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "display/window.h"
#include "evolution/population.h"
#include "evolution/random.h"

// With standard output closed, the X connection would be opened on its
// descriptor and the console lines written into the X protocol.
static void keepstandardfiles()
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1)
            open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
}

int main(int argc, char **argv)
{
    srrand(78);  // before anything else: every run is the same run
    mutrate = 0.01f;
    keepstandardfiles();
    // A write to a lost X connection must fail, not kill the process
    // before the X library can report it.
    std::signal(SIGPIPE, SIG_IGN);
    makewindow(&argc, argv);
    initsine();
    initsurvivors();  // the first random draws
    showwindow();
    XtAppMainLoop(app);
    return 0;
}
