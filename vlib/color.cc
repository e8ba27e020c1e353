/*
 * Wraps a text between an ANSI code and the reset sequence.
 */
#include "vlib/color.h"

AString colorize(const AString& text, const char* code)
{
    AString out(code);
    out += text;
    out += "\033[0m";
    return out;
}
