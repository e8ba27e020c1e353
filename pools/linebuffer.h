// LineBuffer: the bytes a pool sent that are not yet a whole line, and the rules that bound them.
#pragma once

#include <cstddef>
#include <string>

#include "vlib/astring.h"

// Collects received bytes and hands out whole lines (each with its line feed). A line longer than
// maxLine without a line feed, or a NUL byte anywhere, spoils the stream: the connection must go.
class LineBuffer
{
public:
    static constexpr size_t maxLine = 1 << 20;

    enum class Fed
    {
        Ok,      // the bytes are kept
        Nul,     // a NUL byte arrived; nothing of this piece is kept
        TooLong, // more than maxLine bytes without a line feed; nothing of this piece is kept
    };

    // Appends a received piece, all of it at once, unless it spoils the stream.
    Fed feed(const char* data, size_t len);
    // Moves the oldest whole line (with its line feed) into line; false when there is none.
    bool takeLine(AString& line);
    // Whether a whole line waits to be taken.
    bool hasLine() const { return lineEnd_ != std::string::npos; }
    // The bytes kept and not yet handed out.
    size_t size() const { return data_.size() - start_; }
    // Forgets every byte (a new connection starts empty).
    void clear();

private:
    void findLineEnd();

    std::string data_;
    size_t start_ = 0;                   // bytes before this were handed out already
    size_t lineEnd_ = std::string::npos; // position of the first line feed at or after start_
};
