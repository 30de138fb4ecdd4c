// The window: an application shell holding a bulletin board holding the
// drawing area, the four colours and the one graphics context. Made once
// at start-up and kept for the life of the process.
#pragma once

#include <X11/Intrinsic.h>
#include <X11/Xlib.h>

extern XtAppContext app;  // runs the event loop
extern Widget topLevel;   // application shell
extern Widget bboard;     // bulletin board, child of topLevel
extern Widget theDraw;    // drawing area, child of bboard; all drawing goes here
extern Colormap cmap;     // default colormap of the screen
extern GC gc;             // the graphics context of every request
extern XColor bground;    // "powderblue": background, clearing a column
extern XColor zerox;      // "seagreen": the zero line
extern XColor sinetarg;   // "rosybrown": the target dots
extern XColor line;       // "yellow2": the survivors' bars
extern XColor unused;     // exact colour definitions, never read
extern int drawwidth;     // 100 columns of 7 pixels
extern int drawheight;    // zero line at half of it

void makewindow(int *argc, char **argv);  // toolkit, widgets, colours, gc, callback
void showwindow();                        // manage and realize: maps the window
void withdrawclose();                     // the running window takes no close requests
