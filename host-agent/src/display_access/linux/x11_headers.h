#pragma once
// Xlib and the extensions we use. Xlib defines `Status` as a macro, which would shadow velarin::Status:
// include this only from .cpp files, after our own headers, and include X headers only through it.

#include <X11/XF86keysym.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

#undef Status
