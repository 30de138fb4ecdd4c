// vorbel: ten curves bred generation after generation towards one period
// of a sine wave, each generation's ten best drawn as bar charts.
// Start-up runs top to bottom here; the run itself is GoDraw, which the
// first click or key press in the drawing area starts.
#include "display/window.h"
#include "evolution/population.h"
#include "evolution/random.h"

int main(int argc, char **argv) {
    srrand(78);  // before anything else: every run is the same run
    mutrate = 0.01f;
    makewindow(&argc, argv);
    initsine();
    initsurvivors();  // the first random draws
    showwindow();
    XtAppMainLoop(app);
    return 0;
}
