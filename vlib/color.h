// ANSI colour wrappers for console texts: each returns code + text + the reset sequence.
#pragma once

#include "vlib/astring.h"

// code + text + ESC "[0m".
AString colorize(const AString& text, const char* code);

// The leading 0 clears any attribute already in effect before white is set, which the plain
// colours below do not do.
inline AString colorWhite(const AString& text)
{
    return colorize(text, "\033[0;37m");
}
// The closing reset of colorize ends every attribute, so a coloured text nested inside another
// also ends the outer colour at that point.
inline AString colorRed(const AString& text)
{
    return colorize(text, "\033[31m");
}
inline AString colorGreen(const AString& text)
{
    return colorize(text, "\033[32m");
}
inline AString colorYellow(const AString& text)
{
    return colorize(text, "\033[33m");
}
inline AString colorBlue(const AString& text)
{
    return colorize(text, "\033[34m");
}
inline AString colorMagenta(const AString& text)
{
    return colorize(text, "\033[35m");
}
inline AString colorCyan(const AString& text)
{
    return colorize(text, "\033[36m");
}
// The bright variants put the bold attribute 1 before the colour, which many terminals show as the
// brighter shade of that colour.
inline AString colorBrightWhite(const AString& text)
{
    return colorize(text, "\033[1;37m");
}
inline AString colorBrightRed(const AString& text)
{
    return colorize(text, "\033[1;31m");
}
inline AString colorBrightGreen(const AString& text)
{
    return colorize(text, "\033[1;32m");
}
inline AString colorBrightYellow(const AString& text)
{
    return colorize(text, "\033[1;33m");
}
inline AString colorBrightBlue(const AString& text)
{
    return colorize(text, "\033[1;34m");
}
inline AString colorBrightMagenta(const AString& text)
{
    return colorize(text, "\033[1;35m");
}
inline AString colorBrightCyan(const AString& text)
{
    return colorize(text, "\033[1;36m");
}
