// The run: the drawing area's input callback breeds, counts and draws one
// generation after another and never returns to the toolkit.
#pragma once

#include <X11/Intrinsic.h>

void GoDraw(Widget w, XtPointer clientdata, XtPointer calldata);
void drawpass();  // adopt the ranked children as survivors, drawing each point
