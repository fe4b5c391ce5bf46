#pragma once

// The native child window (the sub-window) the frame buffer shows its frames in, inside a host
// window the monitor owns. On Linux both are X11 windows named by their XIDs.
//
// Requests go over one process-wide connection to the X server named by DISPLAY, opened by the
// first creation; a thread on a second connection turns each Expose of a sub-window into its
// repaint callback and forgets the window when the server reports it destroyed. X errors met by
// these calls are caught: they make the call fail, never end the process.

#include <cstdint>

// An X11 window XID; 0 is no window.
using FBNativeWindowType = uint64_t;

// Runs on the sub-window's event thread, once per exposure of the window.
using SubWindowRepaintCallback = void (*)(void* argument);

// A child of `parent` at (x, y) of the given size, mapped unless `hideWindow` is set; 0 without
// an X server, for a size outside 1..32767 or when the server refuses the window (a bad parent).
FBNativeWindowType createSubWindow(FBNativeWindowType parent, int x, int y, int width, int height,
                                   SubWindowRepaintCallback repaintCallback, void* repaintArgument,
                                   bool hideWindow);

// Moves and resizes the window relative to its parent and asks it to repaint; a hidden window
// stays hidden. False when the window or the size is refused.
bool moveSubWindow(FBNativeWindowType parent, FBNativeWindowType subWindow, int x, int y, int width,
                   int height);

// Unmaps the window.
void hideSubWindow(FBNativeWindowType subWindow);

// Destroys the window. No repaint of it starts after this returns; one already running may
// still be running, so the callback's argument must outlive it (the frame buffer passes
// itself). A window the server destroys with its parent loses its record when the server
// reports it.
void destroySubWindow(FBNativeWindowType subWindow);

// Returns once no repaint callback is running. Called with none of the locks a callback takes
// held, after the windows whose callbacks' arguments are about to go were destroyed.
void waitForSubWindowRepaints();
